/*
 * Takes a compact token from its raw text to a verified payload. The calls build on each other:
 * decode_header gives the algorithm and key id, pick_key finds the JWK, decoding_key imports it,
 * and validate has verify_signature check the signature before it reads a claim. needs_of is the
 * one table of accepted algorithms, consulted when the header is decoded and again before
 * verification. The cjose library is loaded on demand, so base64url, decoding_key and
 * verify_signature each call libcjose.get() before they use its functions.
 */
#include "server/oidc/jwt.h"

#include <cjose/cjose.h>
#include <fmt/format.h>

#include <cmath>

#include "core/expected.h"
#include "platform/shared_library.h"

namespace trov::jwt {

namespace {

// cjose (and the jansson it brings), opened at the first token or key: only
// sign-in needs it. CJOSE_HDR_ALG is a variable of the library.
#define TROV_LIBCJOSE_FUNCTIONS(X)                                                                            \
  X(cjose_base64url_decode) X(cjose_get_dealloc) X(cjose_jwk_import) X(cjose_jwk_release) X(cjose_jws_import) \
  X(cjose_jws_release) X(cjose_jws_get_protected) X(cjose_header_get) X(cjose_jws_verify)                    \
  X(cjose_jws_get_plaintext) X(CJOSE_HDR_ALG)

// The list macro is expanded here to declare a member for each name and again in open_cjose to
// take each from the library, so a name added to the list reaches both.
struct LibCjose {
  TROV_LIBCJOSE_FUNCTIONS(TROV_SHARED_FUNCTION)
};

std::expected<LibCjose, std::string> open_cjose(const std::string& soname) {
  return platform::load_functions<LibCjose>(soname, [](platform::SharedLibrary& lib, LibCjose& t) {
    return TROV_LIBCJOSE_FUNCTIONS(TROV_TAKE_FUNCTION) true;
  });
}

platform::OnceLoaded<LibCjose> libcjose("libcjose.so.0", open_cjose);

// The table, once libcjose.get() has succeeded: every key and token handle
// exists only after that.
const LibCjose& cjose() { return libcjose.table(); }

// cjose's description of a failure, or a fallback.
std::string described(const cjose_err& err, std::string_view fallback) {
  // A null or empty message leaves the fallback alone, without a dangling colon.
  if (err.message && *err.message) return fmt::format("{}: {}", fallback, err.message);
  return std::string(fallback);
}

// The three dot-separated parts of a compact JWS.
std::expected<std::vector<std::string_view>, std::string> split(std::string_view token) {
  // Empty parts are kept and counted: "a..b" gives three parts with an empty middle one, while
  // "a.b" gives two and fails. The views point into `token`, which must outlive them.
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    size_t dot = token.find('.', at);
    parts.push_back(token.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected(std::string("not a compact JWS (three parts separated by dots)"));
  return parts;
}

// Decodes one part of the token; `what` only names that part in the error. The bytes are copied by
// length, so a zero byte inside them does not cut the result short.
std::expected<std::string, std::string> base64url(std::string_view text, std::string_view what) {
  TROV_TRY(libcjose.get());
  uint8_t* out = nullptr;
  size_t len = 0;
  cjose_err err{};
  if (!cjose().cjose_base64url_decode(text.data(), text.size(), &out, &len, &err))
    return std::unexpected(fmt::format("the {} is not base64url", what));
  std::string s(reinterpret_cast<const char*>(out), len);
  // The buffer was allocated by cjose, so it goes back through cjose's own deallocator once it has
  // been copied.
  cjose().cjose_get_dealloc()(out);
  return s;
}

// The key type (and curve) that an accepted algorithm needs; none for an
// algorithm that is not accepted.
struct Needs {
  // An empty crv means that no curve is compared, as for the RSA algorithms.
  std::string_view kty, crv;
};
std::optional<Needs> needs_of(std::string_view alg) {
  for (std::string_view rsa : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"})
    if (alg == rsa) return Needs{"RSA", ""};
  if (alg == "ES256") return Needs{"EC", "P-256"};
  if (alg == "ES384") return Needs{"EC", "P-384"};
  // The number in ES512 is that of the hash, SHA-512; the curve that goes with it is P-521.
  if (alg == "ES512") return Needs{"EC", "P-521"};
  return std::nullopt;
}

// Null both for an absent member and for one that is not a text. A caller that must tell the two
// apart looks the member up itself, as decode_header does for `kid`.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_string() : nullptr;
}

}  // namespace

// Nothing is verified yet at this point: alg and kid are the token's own statements, used to
// choose the key. verify_signature checks the algorithm again, against the key and against what
// cjose reads from the header.
std::expected<Header, std::string> decode_header(std::string_view token) {
  auto parts = split(token);
  if (!parts) return std::unexpected(std::move(parts).error());
  auto bytes = base64url((*parts)[0], "header");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto doc = json::parse_bytes(*bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the header is not a JSON object"));
  const json::Value* alg = doc->find("alg");
  if (!alg || !alg->as_string()) return std::unexpected(std::string("the header names no algorithm"));
  Header h{*alg->as_string(), std::nullopt};
  // needs_of would turn away "none" and the HS family as well; testing them first gives the more
  // precise reason.
  if (h.alg == "none") return std::unexpected(std::string("unsigned tokens (algorithm none) are not accepted"));
  if (h.alg.starts_with("HS"))
    return std::unexpected(fmt::format("HMAC-signed tokens (algorithm {}) are not accepted", h.alg));
  if (!needs_of(h.alg)) return std::unexpected(fmt::format("unsupported algorithm {}", h.alg));
  // A token without `kid` is accepted and leaves h.kid unset, which makes pick_key take the first
  // key. A `kid` of another type fails instead of counting as absent.
  if (const json::Value* kid = doc->find("kid")) {
    if (!kid->as_string()) return std::unexpected(std::string("the header's `kid` is not a string"));
    h.kid = *kid->as_string();
  }
  return h;
}

// Checks only the shape of the set. Whether a key can be used is decided by decoding_key for the
// one that is picked, so entries of unsupported types do no harm here. An empty array gives an
// empty list, but a single entry that is not an object fails the whole set.
std::expected<std::vector<json::Value>, std::string> read_jwk_set(std::string_view body) {
  auto doc = json::parse_bytes(body);
  if (!doc) return std::unexpected(doc.error().display());
  const json::Value* keys = doc->is_object() ? doc->find("keys") : nullptr;
  if (!keys || !keys->as_array()) return std::unexpected(std::string("expected a JWK set: an object with a `keys` array"));
  std::vector<json::Value> out;
  for (const json::Value& k : *keys->as_array()) {
    if (!k.is_object()) return std::unexpected(std::string("expected a JWK set: every key an object"));
    out.push_back(k);
  }
  return out;
}

// The result points into `keys`, so the vector must stay alive and unchanged while it is used. A
// key id that matches nothing gives null; there is no falling back to the first key.
const json::Value* pick_key(const std::vector<json::Value>& keys, const std::optional<std::string>& kid) {
  if (!kid) return keys.empty() ? nullptr : &keys.front();
  for (const json::Value& k : keys)
    if (const std::string* id = text_member(k, "kid"); id && *id == *kid) return &k;
  return nullptr;
}

// The source is left with a null handle, so that only one Key releases it.
Key::Key(Key&& o) noexcept
    : jwk_(std::exchange(o.jwk_, nullptr)), kty_(std::move(o.kty_)), crv_(std::move(o.crv_)), alg_(std::move(o.alg_)) {}

// The handle held so far is released before the new one is taken. Without the self test, a move
// onto itself would release the very handle it then keeps.
Key& Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    if (jwk_) cjose().cjose_jwk_release(static_cast<cjose_jwk_t*>(jwk_));
    jwk_ = std::exchange(o.jwk_, nullptr);
    kty_ = std::move(o.kty_);
    crv_ = std::move(o.crv_);
    alg_ = std::move(o.alg_);
  }
  return *this;
}

// The handle is null after a move, and also when decoding_key gives up before its import succeeds.
// The test then keeps the destructor away from the cjose table, which may not have been loaded.
Key::~Key() {
  if (jwk_) cjose().cjose_jwk_release(static_cast<cjose_jwk_t*>(jwk_));
}

// kty, crv and alg are copied out of the JSON so that verify_signature can compare them itself. A
// key without `crv` keeps an empty text there, which suits none of the ES algorithms.
std::expected<Key, std::string> decoding_key(const json::Value& jwk) {
  const std::string* kty = text_member(jwk, "kty");
  if (!kty) return std::unexpected(std::string("the signing key has no `kty`"));
  if (*kty != "RSA" && *kty != "EC") return std::unexpected(fmt::format("unsupported signing key type {}", *kty));
  Key k;
  k.kty_ = *kty;
  if (const std::string* crv = text_member(jwk, "crv")) k.crv_ = *crv;
  if (const std::string* alg = text_member(jwk, "alg")) k.alg_ = *alg;
  TROV_TRY(libcjose.get());
  std::string text = json::to_string(jwk);
  cjose_err err{};
  cjose_jwk_t* handle = cjose().cjose_jwk_import(text.data(), text.size(), &err);
  if (!handle) return std::unexpected(described(err, "the signing key cannot be read"));
  k.jwk_ = handle;
  return k;
}

std::expected<json::Value, std::string> verify_signature(std::string_view token, const Key& key, std::string_view alg) {
  auto needs = needs_of(alg);
  if (!needs) return std::unexpected(fmt::format("unsupported algorithm {}", alg));
  // An EC key on P-256 offered for ES384 is refused here, because needs_of asks for P-384: "the
  // signing key (EC P-256) does not suit algorithm ES384". For RSA the curve is left out of the
  // comparison.
  if (key.kty_ != needs->kty || (!needs->crv.empty() && key.crv_ != needs->crv))
    return std::unexpected(fmt::format("the signing key ({}{}{}) does not suit algorithm {}", key.kty_,
                                       key.crv_.empty() ? "" : " ", key.crv_, alg));
  if (key.alg_ && *key.alg_ != alg)
    return std::unexpected(fmt::format("the signing key is for algorithm {}, not {}", *key.alg_, alg));

  TROV_TRY(libcjose.get());
  cjose_err err{};
  cjose_jws_t* jws = cjose().cjose_jws_import(token.data(), token.size(), &err);
  if (!jws) return std::unexpected(described(err, "the token cannot be read"));
  std::unique_ptr<cjose_jws_t, void (*)(cjose_jws_t*)> hold(jws, cjose().cjose_jws_release);
  // The algorithm cjose will verify under must be the one checked above.
  const char* used = cjose().cjose_header_get(cjose().cjose_jws_get_protected(jws), *cjose().CJOSE_HDR_ALG, &err);
  if (!used || alg != used) return std::unexpected(std::string("the header's algorithm is ambiguous"));
  if (!cjose().cjose_jws_verify(jws, static_cast<const cjose_jwk_t*>(key.jwk_), &err))
    return std::unexpected(std::string("the signature does not verify"));
  // The plaintext stays owned by the JWS, so it is not freed here and must be parsed before `hold`
  // releases the token on return.
  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  if (!cjose().cjose_jws_get_plaintext(jws, &plain, &plain_len, &err))
    return std::unexpected(described(err, "the payload cannot be read"));
  auto doc = json::parse_bytes(std::string_view(reinterpret_cast<const char*>(plain), plain_len));
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the payload is not a JSON object"));
  return std::move(*doc);
}

std::expected<json::Value, std::string> validate(std::string_view token, const Key& key, const Validation& v) {
  auto payload = verify_signature(token, key, v.algorithm);
  if (!payload) return payload;

  const json::Value* exp = payload->find("exp");
  if (!exp) return std::unexpected(std::string("the token has no `exp`"));
  auto at = exp->as_f64();
  if (!at || !std::isfinite(*at)) return std::unexpected(std::string("the token's `exp` is not a number"));
  // Computed in doubles because `exp` may carry a fraction. With an `exp` of 1000 and a leeway of
  // 60, a `now` of 1060 still passes and 1061 is expired.
  if (*at + static_cast<double>(v.leeway_secs) < static_cast<double>(v.now))
    return std::unexpected(std::string("the token has expired"));

  const json::Value* aud = payload->find("aud");
  if (!aud) return std::unexpected(std::string("the token names no audience"));
  bool ours = false;
  if (const std::string* one = aud->as_string()) {
    ours = *one == v.audience;
  } else if (const json::Array* list = aud->as_array()) {
    // The loop does not stop at a match, so an entry that is not a text fails the token even after
    // the right audience was found. An empty list matches nothing.
    for (const json::Value& a : *list) {
      if (!a.as_string()) return std::unexpected(std::string("the token's `aud` is not a list of texts"));
      ours = ours || *a.as_string() == v.audience;
    }
  } else {
    return std::unexpected(std::string("the token's `aud` is not a text or a list of texts"));
  }
  if (!ours) return std::unexpected(std::string("the token is for another audience"));

  const json::Value* iss = payload->find("iss");
  if (!iss || !iss->as_string()) return std::unexpected(std::string("the token names no issuer"));
  if (*iss->as_string() != v.issuer) return std::unexpected(std::string("the token is from another issuer"));
  return payload;
}

}  // namespace trov::jwt
