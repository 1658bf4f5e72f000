/*
 * Turns a Request into libcurl options, runs the transfer on the calling thread and gathers the
 * answer through callbacks. Transport::make loads the library, reads the extra certificates and
 * creates the handle; send then resets that handle, sets its options anew and hands a stack-held
 * Exchange to the header, write and read callbacks, which build the Response. The callbacks run
 * inside curl_easy_perform, so the Exchange need only last until that returns. Two sends must not
 * overlap on one Transport, since they would share the handle. The PEM and TLS group helpers use
 * OpenSSL directly and need no handle.
 */
#include "lib/transport.h"

#include "lib/libcurl.h"
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/expected.h"
#include "core/names.h"
#include "platform/discard.h"
#include "platform/fs.h"

namespace trov::transport {

namespace fs = std::filesystem;

// The comparison is exact and on_header stores names in lower case, so a name with capitals finds
// nothing in a received response. The pointer leads into headers and dangles once that vector
// changes or the Response goes.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

namespace {

void global_init() {
  // warm_up and make may get here from different threads; call_once makes the later one wait until
  // the init has finished.
  static std::once_flag once;
  std::call_once(once, [] { libcurl().curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Base64 of a PEM body, line breaks and blanks ignored.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  // EVP_DecodeBlock takes whole groups of four characters, each giving three bytes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
  // to 3 bytes, has 2 padding signs and leaves the single byte "A".
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The caller owns the certificate and frees it; null means the bytes are not exactly one
// certificate.
X509* parse_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so a p short of the end means trailing bytes, which are
  // refused.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

struct GroupSearch {
  std::string name;
  bool found = false;
};

int on_tls_group(const OSSL_PARAM params[], void* arg) {
  auto* s = static_cast<GroupSearch*>(arg);
  for (const char* key : {OSSL_CAPABILITY_TLS_GROUP_NAME, OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL}) {
    const char* name = nullptr;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, key);
    if (p && OSSL_PARAM_get_utf8_string_ptr(p, &name) && name && OPENSSL_strcasecmp(name, s->name.c_str()) == 0)
      s->found = true;
  }
  // A 1 tells OpenSSL to go on with the next group. A match does not end the walk, and found is
  // never set back to false.
  return 1;
}

int on_provider(OSSL_PROVIDER* provider, void* arg) {
  OSSL_PROVIDER_get_capabilities(provider, "TLS-GROUP", on_tls_group, arg);
  // The walk goes on whatever this provider answered, so one without TLS groups does not hide
  // those of the next.
  return 1;
}

}  // namespace

// The TLS groups the providers declare are the ones a new context can offer.
// Asking them costs microseconds; making a context to try the group (the
// process's first context) costs milliseconds, which a command that never
// connects (no network, a server that does not answer) would pay for nothing.
bool tls_group_offered(std::string_view group) {
  GroupSearch search{std::string(group)};
  OSSL_PROVIDER_do_all(nullptr, on_provider, &search);
  // The error queue belongs to the thread; emptying it keeps leftovers of the walk from being
  // taken for the cause of a later failure.
  ERR_clear_error();
  return search.found;
}

bool has_mlkem_group() {
  // Asked once and kept for the process: a provider loaded after the first call changes nothing
  // here.
  static const bool has = tls_group_offered("X25519MLKEM768");
  return has;
}

// OpenSSL refuses a whole list over one group name it does not know, so the hybrid group is named
// only when a provider declares it.
std::string tls_groups() { return has_mlkem_group() ? "X25519MLKEM768:X25519:P-256" : "X25519:P-256"; }

client::Result<std::vector<std::string>> read_pem_certificates(const fs::path& file) {
  auto bytes = platform::read_file(file.string());
  if (!bytes) return std::unexpected(client::Error::io(bytes.error()).context(fmt::format("reading {}", file.string())));
  std::string_view text(*bytes);
  std::vector<std::string> certs;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  // Text between sections is skipped, and a file without any section gives an empty list rather
  // than an error.
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == std::string_view::npos) return std::unexpected(client::Error::other("invalid PEM: unterminated header"));
    std::string_view label = text.substr(at + kBegin.size(), label_end - at - kBegin.size());
    // The end must carry the same label as the beginning. Sections of other kinds are checked for
    // this too, though their bodies are not decoded.
    std::string end_marker = fmt::format("-----END {}-----", label);
    size_t body_start = label_end + 5;
    size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos)
      return std::unexpected(client::Error::other(fmt::format("invalid PEM: no end marker for {}", label)));
    if (label == "CERTIFICATE") {
      auto der = decode_base64(text.substr(body_start, end - body_start));
      if (!der) return std::unexpected(client::Error::other("invalid PEM: bad base64 in a certificate"));
      // Parsed only to report a bad file early; what is kept is the DER bytes, which on_ssl_ctx
      // parses again for a connection.
      X509* cert = parse_der(*der);
      if (!cert) {
        ERR_clear_error();
        return std::unexpected(client::Error::other("invalid certificate: not a DER X.509 certificate"));
      }
      X509_free(cert);
      certs.push_back(std::move(*der));
    }
    at = end + end_marker.size();
  }
  return certs;
}

struct Transport::Impl {
  CURL* curl = nullptr;
  Options options;
  std::vector<std::string> extra_certs;  // DER
  ~Impl() {
    if (curl) libcurl().curl_easy_cleanup(curl);
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from Transport holds no Impl, so send must not be called on it.
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

void Transport::warm_up() {
  platform::leave_to_exit([] {
    // A failed load is not reported here: make calls load_libcurl itself and returns the error.
    if (load_libcurl()) global_init();
  });
}

client::Result<Transport> Transport::make(Options options) {
  if (auto lib = load_libcurl(); !lib) return std::unexpected(client::Error::http(lib.error()));
  global_init();
  auto impl = std::make_unique<Impl>();
  // Without tls the certificate file is not even opened. This must come before options is moved
  // into the Impl below.
  if (options.tls && options.ca_cert) impl->extra_certs = TROV_TRY(read_pem_certificates(*options.ca_cert));
  impl->curl = libcurl().curl_easy_init();
  if (!impl->curl) return std::unexpected(client::Error::http("cannot start the HTTP client"));
  impl->options = std::move(options);
  return Transport(std::move(impl));
}

namespace {

struct Exchange {
  CURL* curl;
  const Request* req;
  Response resp;
  // Set by the first on_write call. It stays false when no body arrives, and send then asks for
  // the status itself.
  bool status_seen = false;
  bool to_sink = false;
  // Tells a stop the sink asked for from a real write failure, as libcurl reports both as
  // CURLE_WRITE_ERROR.
  bool stopped = false;
  uint64_t sent = 0;
  // The part of an in-memory body not sent yet; it views the caller's bytes, which must outlive
  // the transfer.
  std::string_view body;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx): the headers start again.
    x->resp.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. Returning len marks it as consumed; any
  // other count would abort the transfer.
  if (colon == std::string_view::npos) return len;
  std::string_view value = trim_white_space(line.substr(colon + 1));
  x->resp.headers.push_back(Header{lower(trim_white_space(line.substr(0, colon))), std::string(value)});
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The headers are complete when the first body piece comes, so the status is final and decides
  // once where the body goes. With a sink set, a 200 streams to it while a 404 is collected in
  // resp.body. on_start runs from here alone, so it is not called when libcurl delivers no body.
  if (!x->status_seen) {
    x->status_seen = true;
    long status = 0;
    libcurl().curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    x->resp.status = static_cast<uint16_t>(status);
    x->to_sink = x->req->on_body && status >= 200 && status <= 299;
    if (x->to_sink && x->req->on_start) x->req->on_start(x->resp);
  }
  if (x->to_sink) {
    if (!x->req->on_body(std::string_view(data, len))) {
      x->stopped = true;
      // Taking fewer bytes than offered makes libcurl end the transfer; send sees stopped and
      // still returns the response.
      return 0;
    }
    return len;
  }
  // Error bodies are read for their message; a few hundred KiB is plenty.
  constexpr size_t kErrorLimit = size_t{1} << 20;
  // The size is checked before appending, so the body can pass the limit by part of one piece.
  // Later pieces are dropped but counted as taken, which lets the transfer end normally. Without a
  // sink there is no limit.
  if (x->resp.body.size() < kErrorLimit || x->req->on_body == nullptr)
    x->resp.body.append(data, len);
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t room = size * n;
  if (x->req->body_reader) {
    int64_t got = x->req->body_reader(buf, room);
    if (got < 0) return CURL_READFUNC_ABORT;
    x->sent += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  // Zero bytes tell libcurl the body is over. With 100 bytes left and room for 64, the calls give
  // 64, then 36, then 0.
  size_t take = std::min(room, x->body.size());
  std::memcpy(buf, x->body.data(), take);
  x->body.remove_prefix(take);
  return take;
}

// libcurl calls this while it sets up a TLS connection, so the extra certificates join the roots
// it has already put in the context's store.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& der : *certs) {
    X509* cert = parse_der(der);
    if (!cert) return CURLE_SSL_CERTPROBLEM;
    // A certificate already in the store (the system's own) is fine.
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so the one from parse_der is released here.
    X509_free(cert);
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

std::expected<Response, TransportError> Transport::send(const Request& req) {
  CURL* curl = impl_->curl;
  const Options& o = impl_->options;
  // A reset keeps the handle's open connections, its TLS sessions and its
  // name cache: only the options go.
  libcurl().curl_easy_reset(curl);
  Exchange x{curl, &req};
  // Starts empty so that an error without a detailed message can be told apart after the transfer.
  char errbuf[CURL_ERROR_SIZE] = {0};
  libcurl().curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  libcurl().curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  libcurl().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name lookup that outlives the request's time limit is left to finish
  // on its own: clean-up would otherwise wait for the system's resolver
  // (5 s and more), well past the limit the caller set.
#if LIBCURL_VERSION_NUM >= 0x075700
  libcurl().curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  libcurl().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the caller built it: no dot segment is squashed
  // into a request for another route.
  libcurl().curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  libcurl().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  libcurl().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // This limit covers the whole transfer, connecting included. To libcurl a zero means no limit at
  // all.
  libcurl().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  libcurl().curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  libcurl().curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  libcurl().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  libcurl().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  libcurl().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  libcurl().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  libcurl().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  if (o.tls) {
    // These values set the lowest version accepted, so the TLS 1.2 choice still allows 1.3.
    libcurl().curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(o.tls13_only ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2));
    std::string groups = tls_groups();
    libcurl().curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, groups.c_str());
    libcurl().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!impl_->extra_certs.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075700
      // The extra roots go into this handle's store only, never a cached one.
      libcurl().curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
      libcurl().curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
      libcurl().curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &impl_->extra_certs);
    }
  }
  // curl_slist_append copies each string, so the formatted temporary may go. The list itself is
  // not copied by CURLOPT_HTTPHEADER and must live until the transfer is over.
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = libcurl().curl_slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  // Large bodies go at once rather than after a wait for "100 Continue".
  list = libcurl().curl_slist_append(list, "Expect:");
  libcurl().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  bool has_body = req.body || req.body_reader;
  if (has_body) {
    if (req.body) x.body = *req.body;
    uint64_t size = req.body ? req.body->size() : req.body_size;
    // Upload mode makes libcurl pull the body through on_read, but it implies PUT;
    // CURLOPT_CUSTOMREQUEST below puts the request's own verb, such as POST, in its place.
    libcurl().curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    libcurl().curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    libcurl().curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    libcurl().curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    libcurl().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    libcurl().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Without this libcurl would wait for the body a HEAD answer announces but does not send.
    libcurl().curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    libcurl().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = libcurl().curl_easy_perform(curl);
  libcurl().curl_slist_free_all(list);
  if (!x.status_seen) {
    long status = 0;
    libcurl().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    x.resp.status = static_cast<uint16_t>(status);
  }
  // A transfer the sink stopped counts as an answer; any other failure drops what was received,
  // even if a status had already come.
  if (rc != CURLE_OK && !(x.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(libcurl().curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return std::unexpected(TransportError{std::move(text)});
  }
  if (x.resp.status == 0) return std::unexpected(TransportError{"no response"});
  return std::move(x.resp);
}

}  // namespace trov::transport
