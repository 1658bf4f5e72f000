// The ID-token checks on tokens signed here with cjose: which key a token
// picks, which key suits which algorithm, and the claim checks.

#include "server/oidc/jwt.h"

#include <cjose/cjose.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace trov {
namespace {

// Passed to validate as the current time, so the expiry cases do not depend on the clock.
constexpr int64_t kNow = 1800000000;

// Owns the cjose key and releases it at the end of its life. It must not be copied, since both
// copies would release the same key. The factories below return it as a temporary, which is built
// in place with no copy.
struct SigningKey {
  cjose_jwk_t* jwk = nullptr;
  ~SigningKey() { cjose_jwk_release(jwk); }
  // The public half as a JWK, with `extra` members added.
  json::Value public_jwk(const std::string& kid, const std::string& extra = "") const {
    // The false leaves the private members out. The text is allocated by cjose, so it is copied
    // into a string and then freed.
    char* text = cjose_jwk_to_json(jwk, false, nullptr);
    std::string s(text);
    free(text);
    auto v = json::parse(s);
    EXPECT_TRUE(v);
    v->set("kid", kid);
    if (!extra.empty()) {
      auto more = json::parse(extra);
      // Set after the kid, so `extra` can give a key an algorithm of its own, as the last key of
      // the set below has.
      for (const auto& m : *more->as_object()) v->set(m.key, m.value);
    }
    return *v;
  }
  // Makes a compact token from any header and payload, without checking that they make sense. Each
  // header member must be a string, because its value is handed to cjose as text.
  std::string sign(const std::string& header_json, const std::string& payload) const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    auto header = json::parse(header_json);
    for (const auto& m : *header->as_object()) cjose_header_set(h, m.key.c_str(), m.value.as_string()->c_str(), &err);
    cjose_jws_t* jws = cjose_jws_sign(jwk, h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
    EXPECT_TRUE(jws) << (err.message ? err.message : "");
    const char* out = nullptr;
    cjose_jws_export(jws, &out, &err);
    // The exported text belongs to the jws, so it has to be copied before the release below.
    std::string token(out);
    cjose_jws_release(jws);
    cjose_header_release(h);
    return token;
  }
};

SigningKey rsa() {
  static const uint8_t e[] = {1, 0, 1};
  return SigningKey{cjose_jwk_create_RSA_random(2048, e, sizeof e, nullptr)};
}
SigningKey ec(cjose_jwk_ec_curve curve) { return SigningKey{cjose_jwk_create_EC_random(curve, nullptr)}; }

// `extra` is pasted in as raw JSON members after a comma, so it cannot be empty. By default the
// token ends at 1800000060, one minute after kNow.
std::string claims(const std::string& extra = R"("aud":"trov","iss":"https://id.example.com")", int64_t exp = kNow + 60) {
  return fmt::format(R"({{"sub":"s1","exp":{},{}}})", exp, extra);
}

// Signs every token with real keys made for this run, so each refusal comes from the check that
// its row names and not from a malformed token.
TEST(IdTokens, KeysAlgorithmsAndClaims) {
  SigningKey r1 = rsa(), r2 = rsa(), p256 = ec(CJOSE_JWK_EC_P_256), p384 = ec(CJOSE_JWK_EC_P_384);
  // The order matters: a token without a kid is checked against the first key, r1. The same r1
  // stands at the end under a second kid with RS384, so there the signature would fit and only the
  // algorithm can refuse it.
  std::vector<json::Value> set = {r1.public_jwk("r1"), r2.public_jwk("r2"), p256.public_jwk("e1"),
                                  p384.public_jwk("e2"), r1.public_jwk("r1-384", R"({"alg":"RS384"})")};
  const std::string rs256 = R"({"alg":"RS256"})";
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: valid
  };
  // A key of the wrong type or curve gives its own message, not that of a bad signature. The
  // issuer is compared exactly, so one trailing slash makes it another. With a leeway of 60
  // seconds, an expiry 59 seconds ago still has 1 left, and one 61 seconds ago is 1 second too
  // late.
  const Case cases[] = {
      {"no kid takes the first key", r1.sign(rs256, claims()), ""},
      {"no kid, signed by another key", r2.sign(rs256, claims()), "the signature does not verify"},
      {"the kid picks the key", r2.sign(R"({"alg":"RS256","kid":"r2"})", claims()), ""},
      {"PS256 on an RSA key", r2.sign(R"({"alg":"PS256","kid":"r2"})", claims()), ""},
      {"ES256 on a P-256 key", p256.sign(R"({"alg":"ES256","kid":"e1"})", claims()), ""},
      {"ES256 naming an RSA key", p256.sign(R"({"alg":"ES256","kid":"r1"})", claims()),
       "the signing key (RSA) does not suit algorithm ES256"},
      {"ES256 naming a P-384 key", p256.sign(R"({"alg":"ES256","kid":"e2"})", claims()),
       "the signing key (EC P-384) does not suit algorithm ES256"},
      {"RS256 naming an EC key", r1.sign(R"({"alg":"RS256","kid":"e1"})", claims()),
       "the signing key (EC P-256) does not suit algorithm RS256"},
      {"a key for another algorithm", r1.sign(R"({"alg":"RS256","kid":"r1-384"})", claims()),
       "the signing key is for algorithm RS384, not RS256"},
      {"an audience list with the client", r1.sign(rs256, claims(R"("aud":["x","trov"],"iss":"https://id.example.com")")),
       ""},
      {"an audience list without it", r1.sign(rs256, claims(R"("aud":["x"],"iss":"https://id.example.com")")),
       "the token is for another audience"},
      {"no audience", r1.sign(rs256, claims(R"("iss":"https://id.example.com")")), "the token names no audience"},
      {"the issuer with a trailing slash", r1.sign(rs256, claims(R"("aud":"trov","iss":"https://id.example.com/")")),
       "the token is from another issuer"},
      {"no issuer", r1.sign(rs256, claims(R"("aud":"trov")")), "the token names no issuer"},
      {"expired within the leeway", r1.sign(rs256, claims(R"("aud":"trov","iss":"https://id.example.com")", kNow - 59)),
       ""},
      {"expired past it", r1.sign(rs256, claims(R"("aud":"trov","iss":"https://id.example.com")", kNow - 61)),
       "the token has expired"},
      {"no expiry", r1.sign(rs256, R"({"sub":"s1","aud":"trov","iss":"https://id.example.com"})"),
       "the token has no `exp`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three steps must succeed in every row, so each expected error comes from validate.
    // That includes the mismatches between key and algorithm, which decoding_key does not see.
    auto header = jwt::decode_header(c.token);
    ASSERT_TRUE(header) << header.error();
    const json::Value* jwk = jwt::pick_key(set, header->kid);
    ASSERT_TRUE(jwk);
    auto key = jwt::decoding_key(*jwk);
    ASSERT_TRUE(key) << key.error();
    // The algorithm is the one the token's own header names, which is why validate has to hold it
    // against the key.
    auto got = jwt::validate(c.token, *key, {header->alg, "trov", "https://id.example.com", 60, kNow});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got->find("sub")->as_string(), "s1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // A kid that matches nothing gives no key. The first key is used only when the token names none.
  EXPECT_EQ(jwt::pick_key(set, std::string("nope")), nullptr);
  EXPECT_EQ(jwt::pick_key({}, std::nullopt), nullptr);
}

TEST(IdTokens, HeadersNamingNoAcceptedAlgorithmAreRefused) {
  // Encodes the parts by hand, because these headers are ones that SigningKey::sign could not or
  // should not produce.
  auto b64 = [](std::string_view s) {
    char* out = nullptr;
    size_t len = 0;
    cjose_base64url_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &out, &len, nullptr);
    std::string t(out, len);
    free(out);
    return t;
  };
  struct Case {
    std::string header;
    std::string error;
  };
  // Names are case-sensitive, so rs256 is not RS256. When a header names `alg` twice the last one
  // counts, here HS256. The kid that is a number stands beside an accepted algorithm, so it alone
  // causes the refusal.
  const Case cases[] = {
      {R"({"alg":"none"})", "unsigned tokens (algorithm none) are not accepted"},
      {R"({"alg":"HS256","kid":"r1"})", "HMAC-signed tokens (algorithm HS256) are not accepted"},
      {R"({"alg":"HS512"})", "HMAC-signed tokens (algorithm HS512) are not accepted"},
      {R"({"alg":"EdDSA"})", "unsupported algorithm EdDSA"},
      {R"({"alg":"rs256"})", "unsupported algorithm rs256"},
      {R"({"kid":"r1"})", "the header names no algorithm"},
      {R"({"alg":"none","alg":"HS256"})", "HMAC-signed tokens (algorithm HS256) are not accepted"},
      {"[]", "the header is not a JSON object"},
      {R"({"alg":"RS256","kid":7})", "the header's `kid` is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The last dot leaves an empty third part, so the token has its three parts and the refusal
    // comes from the header.
    auto h = jwt::decode_header(b64(c.header) + "." + b64("{}") + ".");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), c.error);
  }
  // One dot makes two parts, so it fails before any decoding.
  EXPECT_EQ(jwt::decode_header("a.b").error(), "not a compact JWS (three parts separated by dots)");
  // A JWK of a symmetric type never becomes a key.
  auto oct = json::parse(R"({"kty":"oct","k":"c2VjcmV0"})");
  // This refusal does not depend on the algorithm in a token's header, so it holds even where the
  // HMAC names are not looked at.
  EXPECT_EQ(jwt::decoding_key(*oct).error(), "unsupported signing key type oct");
}

}  // namespace
}  // namespace trov
