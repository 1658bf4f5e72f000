#pragma once

// ID tokens as OpenID providers sign them: compact JWS tokens, the JWK set
// a provider publishes, and the check of one token against one key. The
// signature is verified by cjose; which algorithms count, which key suits
// which algorithm and the claim checks are ours. Only asymmetric algorithms
// are accepted (RS256/384/512, PS256/384/512, ES256/384/512): "none" carries
// no signature, and an HMAC token would be checked with a secret that the
// provider publishes to everyone. The texts of the errors are the reasons
// shown after "ID token rejected: " or "bad response from {}: ".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace trov::jwt {

struct Header {
  std::string alg;
  std::optional<std::string> kid;
};

// The token's protected header; an algorithm outside the accepted ones fails.
std::expected<Header, std::string> decode_header(std::string_view token);

// The keys of a JWK set document ({"keys": [...]}), each a JSON object.
std::expected<std::vector<json::Value>, std::string> read_jwk_set(std::string_view body);

// With a key id, the first key carrying it; without, the first key.
const json::Value* pick_key(const std::vector<json::Value>& keys, const std::optional<std::string>& kid);

// A verification key built from one JWK.
class Key {
 public:
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();
  const std::string& kty() const { return kty_; }

 private:
  friend std::expected<Key, std::string> decoding_key(const json::Value& jwk);
  friend std::expected<json::Value, std::string> verify_signature(std::string_view, const Key&, std::string_view);
  Key() = default;
  void* jwk_ = nullptr;  // cjose_jwk_t
  std::string kty_, crv_;
  std::optional<std::string> alg_;  // the JWK's own `alg`, when it names one
};

std::expected<Key, std::string> decoding_key(const json::Value& jwk);

// The token's payload object once its signature checks out with `key` under
// `alg`, which must suit the key: RSA keys for RS and PS, EC keys of the
// matching curve for ES, and the key's own `alg` when it has one.
std::expected<json::Value, std::string> verify_signature(std::string_view token, const Key& key, std::string_view alg);

struct Validation {
  std::string algorithm;  // the only one allowed: the one the header names
  std::string audience;   // must be `aud`, or one entry of it
  std::string issuer;     // must equal `iss` byte for byte
  int64_t leeway_secs = 60;
  int64_t now = 0;  // seconds since the epoch
};

// The verified payload: signature, then `exp` (required, with the leeway),
// `aud` and `iss`.
std::expected<json::Value, std::string> validate(std::string_view token, const Key& key, const Validation& v);

}  // namespace trov::jwt
