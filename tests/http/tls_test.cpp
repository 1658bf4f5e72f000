/*
 * Tests the HTTP client's TLS behaviour against real `openssl s_server` processes on loopback,
 * with certificates made afresh by the openssl command line. A test that connects builds a Certs
 * first and passes it to a TlsServer, whose child process reads the certificate and key from that
 * directory; declared later, the server is stopped before the directory is deleted. Requests then
 * go through HttpClient or account::login to the server's port. The CA file test only makes
 * clients, and the group test compares the transport's answers with OpenSSL's own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/account.h"
#include "lib/http_client.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Binding without a port makes the kernel pick an unused one, which getsockname reads back;
// closing the socket frees it for the server to bind.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Proves only that something accepts TCP connections on the port; no TLS handshake is made.
bool can_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A throw-away CA and a certificate for 127.0.0.1 signed by it.
class Certs {
 public:
  // The process id keeps test processes running side by side apart. The steps build on each other:
  // the CA must exist before it can sign the server's request.
  Certs() {
    dir_ = fs::temp_directory_path() / fmt::format("trov-tls-{}", ::getpid());
    fs::create_directories(dir_);
    std::string d = dir_.string();
    EXPECT_EQ(run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=trov-test-ca -keyout {0}/ca.key -out {0}/ca.pem",
                              d)),
              0);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    EXPECT_EQ(run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                              "-keyout {0}/srv.key -out {0}/srv.csr",
                              d)),
              0);
    EXPECT_EQ(run(fmt::format("openssl x509 -req -in {0}/srv.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                              "-days 2 -extfile {0}/ext.cnf -out {0}/srv.pem",
                              d)),
              0);
    // The CA file as some users keep it: a key section before the certificate.
    std::ofstream(dir_ / "bundle.pem") << read(dir_ / "ca.key") << read(dir_ / "ca.pem");
  }
  ~Certs() { fs::remove_all(dir_); }
  fs::path path(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// openssl s_server answering every GET with its status page, or with
// -WWW the files under `root`.
class TlsServer {
 public:
  // Forks a child that becomes the server; the parent returns once the port accepts connections.
  // `version` is passed on as the s_server option that restricts the protocol, such as -tls1_3.
  TlsServer(const Certs& certs, const char* version, const char* mode = "-www", fs::path root = {})
      : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), cert = certs.path("srv.pem"), key = certs.path("srv.key");
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // With -WWW the request path is looked up under the working directory. The child leaves
      // through _exit so that it does not run the parent's exit handlers or flush its copied
      // buffers.
      if (!root.empty() && ::chdir(root.c_str()) != 0) ::_exit(127);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), mode, version, nullptr);
      ::_exit(127);
    }
    // Waits at most about 5 seconds, 100 tries of 50 ms. Giving up is silent, so a server that
    // failed to start shows up only in the requests that follow.
    for (int i = 0; i < 100 && !can_connect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_;
};

client::Result<transport::Response> get(const std::string& base, std::optional<fs::path> ca) {
  auto c = client::HttpClient::make(base, std::nullopt, "human", std::move(ca));
  if (!c) return std::unexpected(c.error());
  return (*c)->send_checked((*c)->request("GET", "/whoami"));
}

TEST(HttpTls, TrustsTheConfiguredCaOnTopOfTheSystemRoots) {
  Certs certs;
  TlsServer server(certs, "-tls1_3");
  auto ok = get(server.base(), certs.path("bundle.pem"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->status, 200);

  auto untrusted = get(server.base(), std::nullopt);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(error::is_offline(untrusted.error())) << untrusted.error().display();
}

// The right CA is given, so the protocol version is what is left to cause the failure.
TEST(HttpTls, Tls12OnlyServerCannotBeReached) {
  Certs certs;
  TlsServer server(certs, "-tls1_2");
  auto r = get(server.base(), certs.path("ca.pem"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(error::is_offline(r.error())) << r.error().display();
}

TEST(HttpTls, CaFileIsReadOnlyForHttpsAndMustBeReadable) {
  fs::path missing = fs::temp_directory_path() / "trov-no-such-ca.pem";
  auto https = client::HttpClient::make("https://127.0.0.1:9", std::nullopt, "human", missing);
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().display().rfind(fmt::format("reading {}", missing.string()), 0), 0u)
      << https.error().display();
  // For plain http the file is not read, so a missing one goes unnoticed; the upper-case scheme on
  // the next line passes the same way.
  EXPECT_TRUE(client::HttpClient::make("http://127.0.0.1:9", std::nullopt, "human", missing));
  EXPECT_TRUE(client::HttpClient::make("HTTPS://127.0.0.1:9", std::nullopt, "human", missing));

  fs::path bad = fs::temp_directory_path() / fmt::format("trov-bad-ca-{}.pem", ::getpid());
  std::ofstream(bad) << "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(client::HttpClient::make("https://127.0.0.1:9", std::nullopt, "human", bad));
  fs::remove(bad);
}

TEST(HttpTls, LoginToAHostAndPortMeansHttps) {
  Certs certs;
  // The site mirrors the URL: GET /api/v1/whoami is answered with the file site/api/v1/whoami.
  fs::path root = certs.path("site");
  fs::create_directories(root / "api" / "v1");
  std::ofstream(root / "api" / "v1" / "whoami") << R"({"user":{"name":"ada","admin":true,"created_at":"2026-01-01T00:00:00Z","email":null,"disabled":false,"avatar_url":null,"uploaded_bytes":0},"persona":"human","server":{"name":"t","version":"0.2.8","api":"v1","encoding":2}})";
  TlsServer server(certs, "-tls1_3", "-WWW", root);
  ctx::ClientEnv env;
  env.config_dir = certs.path("home");
  env.data_dir = certs.path("home") / "data";
  env.token_store = ctx::TokenStoreKind::File;
  auto c = ctx::make(env, {}, certs.path("."), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  account::LoginOptions o;
  o.token = "T";
  // The detour through `..` shows that login stores the canonical path, not the one it was given.
  o.ca_cert = certs.path("site") / ".." / "ca.pem";
  auto r = account::login(*c, fmt::format("127.0.0.1:{}", server.port()), o, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->server, server.base());
  const auto& entry = c->config.servers.at(server.base());
  EXPECT_EQ(entry.ca_cert, fs::canonical(certs.path("ca.pem")).string());

  // Without the CA the same server cannot be trusted, and nothing is kept.
  auto fresh = ctx::make(env, {}, certs.path("."), std::nullopt, std::nullopt, std::nullopt);
  o.ca_cert.reset();
  // The first login's files go, so that the config.json check below speaks for the second login
  // alone.
  fs::remove_all(certs.path("home"));
  auto untrusted = account::login(*fresh, fmt::format("127.0.0.1:{}", server.port()), o, {});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(error::is_offline(untrusted.error()));
  EXPECT_FALSE(fs::exists(certs.path("home") / "config.json"));
}

TEST(HttpTls, GroupsFollowTheLinkedLibrary) {
  std::string groups = transport::tls_groups();
  EXPECT_TRUE(groups.ends_with("X25519:P-256")) << groups;
  EXPECT_EQ(groups.starts_with("X25519MLKEM768:"), transport::has_mlkem_group());
  // The providers' list says what a TLS context would take.
  for (const char* g : {"X25519MLKEM768", "X25519", "x25519", "P-256", "prime256v1", "secp384r1", "ffdhe2048",
                        "SecP256r1MLKEM768", "no-such-group"}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    bool takes = SSL_CTX_set1_groups_list(ctx, g) == 1;
    SSL_CTX_free(ctx);
    // A refused name leaves entries in the thread's error queue, which would mislead later OpenSSL
    // calls.
    ERR_clear_error();
    EXPECT_EQ(transport::tls_group_offered(g), takes) << g;
  }
}

}  // namespace
}  // namespace trov
