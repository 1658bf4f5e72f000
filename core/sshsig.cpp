/*
 * Reads OpenSSH public key lines and armored SSHSIG signatures, and checks signatures over
 * messages with OpenSSL. The four public verify functions lead to verify_candidates, which parses
 * the armor once, compares the namespace, optionally looks up the key's fingerprint among the
 * allowed keys, and tries the candidate messages in order. For each one verify_parsed rebuilds the
 * signed bytes and verify_blob picks the scheme from the key type. Inner helpers report errors as
 * plain strings, which are wrapped into CoreError on the way out. Parsed keys are views into their
 * blob, so the blob must outlive them.
 */
#include "core/sshsig.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"
#include "core/names.h"
#include "core/quote.h"

namespace trov::object {

namespace {

using Err = std::string;

constexpr std::string_view ARMOR_BEGIN = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view ARMOR_END = "-----END SSH SIGNATURE-----";
// Stands without a length prefix, both at the head of the signature blob and at the head of the
// signed data.
constexpr std::string_view SSHSIG_MAGIC = "SSHSIG";
constexpr uint32_t SSHSIG_VERSION = 1;

// Both limits are compared with the exact bit length of the modulus, not with its byte size times
// eight.
constexpr size_t RSA_MIN_BITS = 1024;
constexpr size_t RSA_MAX_BITS = 16384;
// Security-key flag: the user touched the key.
constexpr uint8_t SK_USER_PRESENCE = 0x01;

// --- SSH wire format --------------------------------------------------------

void put_u32(Bytes& out, uint32_t v) {
  // The most significant byte goes first, so 258 is written as 00 00 01 02.
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// A length of four bytes and then the bytes: "abc" becomes 00 00 00 03 61 62 63. The length field
// holds 32 bits, so longer input cannot be represented.
void put_string(Bytes& out, BytesView s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// A forward reader over bytes it does not own; the views it returns point into that data. pos_
// never passes the end, so d_.size() - pos_ cannot wrap around. After an error the position may
// already be past a length field, so reading should stop there.
class Wire {
 public:
  Wire(BytesView data, std::string_view what) : d_(data), what_(what) {}

  bool done() const { return pos_ == d_.size(); }

  std::expected<void, Err> finish() const {
    if (!done()) return std::unexpected(fmt::format("{} has trailing bytes", what_));
    return {};
  }

  std::expected<uint8_t, Err> u8() {
    if (d_.size() - pos_ < 1) return truncated();
    return uint8_t(d_[pos_++]);
  }

  std::expected<uint32_t, Err> u32() {
    if (d_.size() - pos_ < 4) return truncated();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(d_[pos_++]);
    return v;
  }

  std::expected<BytesView, Err> string() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    // The length comes from the input, so it is compared with what is left before anything is cut
    // out: a length of 10 with 4 bytes remaining is reported as truncated.
    if (d_.size() - pos_ < *n) return truncated();
    BytesView s = d_.substr(pos_, *n);
    pos_ += *n;
    return s;
  }

  // An mpint that must not be negative, as its magnitude without leading
  // zero bytes.
  std::expected<BytesView, Err> mpint() {
    auto s = string();
    if (!s) return s;
    // An mpint is in two's complement, so a set top bit means negative. The value 128 is therefore
    // sent as 00 80 and comes back as 80, while a lone 80 is refused.
    if (!s->empty() && (uint8_t(s->front()) & 0x80))
      return std::unexpected(fmt::format("{} holds a negative number", what_));
    // Zero, whether sent as no bytes or as zero bytes, becomes an empty view, so callers test for
    // zero with empty().
    BytesView m = *s;
    while (!m.empty() && m.front() == '\0') m.remove_prefix(1);
    return m;
  }

 private:
  std::unexpected<Err> truncated() const { return std::unexpected(fmt::format("{} is truncated", what_)); }
  BytesView d_;
  size_t pos_ = 0;
  std::string_view what_;
};

// Gives the value of a std::expected, or returns its error from the enclosing function. Inside a
// lambda it leaves only the lambda, so the lambda's call needs its own SSH_TRY. It relies on
// statement expressions, a GNU extension that GCC and Clang support.
#define SSH_TRY(...)                                                      \
  ({                                                                      \
    auto&& ssh_try_r_ = (__VA_ARGS__);                                    \
    if (!ssh_try_r_.has_value()) return std::unexpected(ssh_try_r_.error()); \
    ::trov::detail::take_value(std::move(ssh_try_r_));                    \
  })

// --- Public keys ------------------------------------------------------------

enum class KeyType { Ed25519, EcdsaP256, EcdsaP384, EcdsaP521, Rsa, Dss, SkEd25519, SkEcdsaP256 };

// The views point into the blob given to parse_key_blob. Which of them are filled depends on the
// type; the others stay empty.
struct ParsedKey {
  KeyType type;
  std::string_view name;  // the type name in the blob
  BytesView point;        // Ed25519 public key, or ECDSA point
  BytesView rsa_e, rsa_n;
  BytesView application;  // security keys
};

constexpr std::string_view SK_ED25519 = "sk-ssh-ed25519@openssh.com";
constexpr std::string_view SK_ECDSA_P256 = "sk-ecdsa-sha2-nistp256@openssh.com";

// Checks the layout of a key, not whether its numbers form a usable one; OpenSSL judges that when
// a signature is verified. Types that verify_blob cannot check are parsed too, and key_refusal
// turns them down later.
std::expected<ParsedKey, Err> parse_key_blob(BytesView blob) {
  Wire w(blob, "public key");
  BytesView type = SSH_TRY(w.string());
  ParsedKey k{};
  k.name = type;
  // The curve is named twice, in the key type and in a field of its own, and both must agree. For
  // P-256 the point itself is checked only in p256_key.
  auto ecdsa = [&](std::string_view curve) -> std::expected<void, Err> {
    BytesView c = SSH_TRY(w.string());
    if (c != curve)
      return std::unexpected(fmt::format("public key of type {} names the curve {}", type, quoted(c)));
    k.point = SSH_TRY(w.string());
    if (k.point.empty()) return std::unexpected(Err("public key has an empty curve point"));
    return {};
  };
  if (type == "ssh-ed25519" || type == SK_ED25519) {
    k.type = type == "ssh-ed25519" ? KeyType::Ed25519 : KeyType::SkEd25519;
    k.point = SSH_TRY(w.string());
    if (k.point.size() != 32) return std::unexpected(Err("Ed25519 public key is not 32 bytes"));
  } else if (type == "ecdsa-sha2-nistp256" || type == SK_ECDSA_P256) {
    k.type = type == SK_ECDSA_P256 ? KeyType::SkEcdsaP256 : KeyType::EcdsaP256;
    SSH_TRY(ecdsa("nistp256"));
  } else if (type == "ecdsa-sha2-nistp384") {
    k.type = KeyType::EcdsaP384;
    SSH_TRY(ecdsa("nistp384"));
  } else if (type == "ecdsa-sha2-nistp521") {
    k.type = KeyType::EcdsaP521;
    SSH_TRY(ecdsa("nistp521"));
  } else if (type == "ssh-rsa") {
    k.type = KeyType::Rsa;
    k.rsa_e = SSH_TRY(w.mpint());
    k.rsa_n = SSH_TRY(w.mpint());
    // key_refusal reads the first byte of the modulus and depends on it being there and not zero,
    // which this check and mpint() ensure together.
    if (k.rsa_e.empty() || k.rsa_n.empty()) return std::unexpected(Err("RSA public key has a zero number"));
  } else if (type == "ssh-dss") {
    k.type = KeyType::Dss;
    // The four numbers are read only to step over them, so that finish() can still find trailing
    // bytes. None is kept, as signatures by these keys are refused.
    for (int i = 0; i < 4; ++i) SSH_TRY(w.mpint());
  } else {
    return std::unexpected(fmt::format("unknown key type {}", quoted(type)));
  }
  // Security keys carry the application string after the key material, so it can be read only once
  // the branches above are done.
  if (k.type == KeyType::SkEd25519 || k.type == KeyType::SkEcdsaP256) k.application = SSH_TRY(w.string());
  // Refusing extra bytes matters for fingerprints, which cover the whole blob: the same key with
  // bytes appended would otherwise get a different one.
  SSH_TRY(w.finish());
  return k;
}

// --- OpenSSL ----------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* uc(BytesView b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// The caller owns the result, which is null when allocation fails. An empty magnitude gives the
// number zero.
BIGNUM* to_bn(BytesView magnitude) { return BN_bin2bn(uc(magnitude), static_cast<int>(magnitude.size()), nullptr); }

// Returns null on any failure, which each caller turns into its own message. The key takes copies
// of the parameters, so they may be freed afterwards.
Pkey pkey_from_params(const char* alg, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return Pkey(key);
}

std::expected<Pkey, Err> ed25519_key(BytesView pk) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uc(pk), pk.size()));
  if (!key) return std::unexpected(Err("the Ed25519 public key is incorrect"));
  return key;
}

std::expected<Pkey, Err> p256_key(BytesView point) {
  // An array because OpenSSL takes a non-const pointer here; the size of 0 below makes it measure
  // the string itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  Pkey key = pkey_from_params("EC", params);
  if (!key) return std::unexpected(Err("the ECDSA public key is not a point on P-256"));
  return key;
}

std::expected<Pkey, Err> rsa_key(BytesView e, BytesView n) {
  // The builder keeps only references to the numbers until OSSL_PARAM_BLD_to_param copies them, so
  // both must live at least that long.
  std::unique_ptr<BIGNUM, BnFree> bn_e(to_bn(e)), bn_n(to_bn(n));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_e || !bn_n || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return std::unexpected(Err("the RSA public key is incorrect"));
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pkey key = params ? pkey_from_params("RSA", params.get()) : nullptr;
  if (!key) return std::unexpected(Err("the RSA public key is incorrect"));
  return key;
}

// md null: a one-shot scheme (Ed25519).
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, BytesView sig, BytesView data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // Only 1 means verified; OpenSSL can also return 0 or a negative value. A failure to set up
  // counts as not verified too, so every problem ends in refusal.
  return EVP_DigestVerify(ctx.get(), uc(sig), sig.size(), uc(data), data.size()) == 1;
}

Bytes digest(const EVP_MD* md, BytesView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return Bytes(reinterpret_cast<const char*>(out), n);
}

// The DER form of an SSH ECDSA signature blob (mpint r, mpint s).
std::expected<Bytes, Err> ecdsa_der(BytesView blob) {
  Wire w(blob, "ECDSA signature");
  BytesView r = SSH_TRY(w.mpint());
  BytesView s = SSH_TRY(w.mpint());
  SSH_TRY(w.finish());
  // Leading zeros are gone by now, so a P-256 number fits in 32 bytes. An mpint of 33 bytes whose
  // first is 00 passes; one with 33 significant bytes does not.
  if (r.size() > 32 || s.size() > 32) return std::unexpected(Err("ECDSA signature numbers are too large"));
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* bn_r = to_bn(r);
  BIGNUM* bn_s = to_bn(s);
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds. On failure they still belong to
  // this function and are freed here; BN_free accepts null.
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r, bn_s) != 1) {
    BN_free(bn_r);
    BN_free(bn_s);
    return std::unexpected(Err("ECDSA signature is incorrect"));
  }
  // The first call only measures the encoding; the second writes it. OpenSSL's EVP interface
  // expects this DER form, not the two SSH numbers.
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return std::unexpected(Err("ECDSA signature is incorrect"));
  Bytes der(static_cast<size_t>(n), '\0');
  // A separate pointer, since i2d_ECDSA_SIG moves it past the bytes it writes.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

// What a security key signs: SHA-256 of the application, the flags, the
// counter and SHA-256 of the data.
Bytes sk_signed_data(BytesView application, uint8_t flags, uint32_t counter, BytesView data) {
  // The result has a fixed size: 32 + 1 + 4 + 32 = 69 bytes. Flags and counter come from the
  // signature, so changing either one changes these bytes and verification fails.
  Bytes out = digest(EVP_sha256(), application);
  out += char(flags);
  put_u32(out, counter);
  out += digest(EVP_sha256(), data);
  return out;
}

const std::expected<void, Err> BAD_SIGNATURE = std::unexpected(Err("the signature does not verify"));

// Why signatures by this key are never checked: a key type without a
// verifier here, or an RSA modulus of a size that is refused.
std::optional<Err> key_refusal(const ParsedKey& key) {
  switch (key.type) {
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521:
    case KeyType::Dss:
      return fmt::format("signatures by {} keys are not supported", key.name);
    case KeyType::Rsa: {
      size_t bits = key.rsa_n.size() * 8;
      // Takes off one bit for each leading zero bit of the top byte. A modulus of 256 bytes
      // starting with 01 has 2048 - 7 = 2041 bits. The loop ends because the top byte is not zero.
      for (uint8_t top = uint8_t(key.rsa_n.front()); !(top & 0x80); top <<= 1) --bits;
      if (bits < RSA_MIN_BITS)
        return fmt::format("RSA keys of {} bits are not accepted (at least {})", bits, RSA_MIN_BITS);
      if (bits > RSA_MAX_BITS)
        return fmt::format("RSA keys of {} bits are not accepted (at most {})", bits, RSA_MAX_BITS);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Verifies an SSH signature blob over `data` with the parsed key.
std::expected<void, Err> verify_blob(const ParsedKey& key, BytesView sig_blob, BytesView data) {
  if (auto refused = key_refusal(key)) return std::unexpected(std::move(*refused));
  Wire w(sig_blob, "signature");
  BytesView sig_type = SSH_TRY(w.string());
  BytesView sig = SSH_TRY(w.string());
  // Ties the signature to its key's type, so a plain signature cannot be offered for a security
  // key or the other way round.
  auto expect_type = [&](std::string_view t) -> std::expected<void, Err> {
    if (sig_type != t)
      return std::unexpected(
          fmt::format("signature type {} does not match key type {}", quoted(sig_type), quoted(key.name)));
    return {};
  };
  // Must run after the signature bytes and before finish(), which would take these five bytes for
  // trailing ones.
  auto sk_trailer = [&]() -> std::expected<std::pair<uint8_t, uint32_t>, Err> {
    uint8_t flags = SSH_TRY(w.u8());
    uint32_t counter = SSH_TRY(w.u32());
    // Only the lowest bit is required: flags 05 pass, flags 04 do not. The flags are covered by
    // the signature through sk_signed_data.
    if (!(flags & SK_USER_PRESENCE))
      return std::unexpected(Err("the security key signature does not show user presence"));
    return std::pair{flags, counter};
  };

  switch (key.type) {
    case KeyType::Ed25519: {
      SSH_TRY(expect_type("ssh-ed25519"));
      SSH_TRY(w.finish());
      if (sig.size() != 64) return std::unexpected(Err("Ed25519 signature is not 64 bytes"));
      Pkey k = SSH_TRY(ed25519_key(key.point));
      // Ed25519 takes the data whole and hashes it internally, hence the null digest.
      return digest_verify(k.get(), nullptr, sig, data) ? std::expected<void, Err>{} : BAD_SIGNATURE;
    }
    case KeyType::SkEd25519: {
      SSH_TRY(expect_type(SK_ED25519));
      auto [flags, counter] = SSH_TRY(sk_trailer());
      SSH_TRY(w.finish());
      if (sig.size() != 64) return std::unexpected(Err("Ed25519 signature is not 64 bytes"));
      Pkey k = SSH_TRY(ed25519_key(key.point));
      Bytes signed_data = sk_signed_data(key.application, flags, counter, data);
      return digest_verify(k.get(), nullptr, sig, signed_data) ? std::expected<void, Err>{} : BAD_SIGNATURE;
    }
    case KeyType::EcdsaP256: {
      SSH_TRY(expect_type("ecdsa-sha2-nistp256"));
      SSH_TRY(w.finish());
      Bytes der = SSH_TRY(ecdsa_der(sig));
      Pkey k = SSH_TRY(p256_key(key.point));
      return digest_verify(k.get(), EVP_sha256(), der, data) ? std::expected<void, Err>{} : BAD_SIGNATURE;
    }
    case KeyType::SkEcdsaP256: {
      SSH_TRY(expect_type(SK_ECDSA_P256));
      auto [flags, counter] = SSH_TRY(sk_trailer());
      SSH_TRY(w.finish());
      Bytes der = SSH_TRY(ecdsa_der(sig));
      Pkey k = SSH_TRY(p256_key(key.point));
      Bytes signed_data = sk_signed_data(key.application, flags, counter, data);
      // SHA-256 is applied here to the 69 bytes from sk_signed_data, which already contain a hash
      // of the data.
      return digest_verify(k.get(), EVP_sha256(), der, signed_data) ? std::expected<void, Err>{}
                                                                      : BAD_SIGNATURE;
    }
    case KeyType::Rsa: {
      // One RSA key can sign with several hashes, and the signature's type says which was used.
      // That is why expect_type is not used in this case.
      const EVP_MD* md = nullptr;
      if (sig_type == "rsa-sha2-256") {
        md = EVP_sha256();
      } else if (sig_type == "rsa-sha2-512") {
        md = EVP_sha512();
      } else if (sig_type == "ssh-rsa") {
        return std::unexpected(Err("RSA signatures with SHA-1 (ssh-rsa) are not accepted"));
      } else {
        return std::unexpected(
            fmt::format("signature type {} does not match key type {}", quoted(sig_type), quoted(key.name)));
      }
      SSH_TRY(w.finish());
      // Signatures shorter than the modulus are padded with leading zeros.
      if (sig.size() > key.rsa_n.size()) return std::unexpected(Err("RSA signature is longer than the key"));
      // OpenSSL wants exactly as many bytes as the modulus has. With a 256-byte modulus, a
      // signature of 255 bytes gets one zero in front.
      Bytes padded(key.rsa_n.size() - sig.size(), '\0');
      padded += sig;
      Pkey k = SSH_TRY(rsa_key(key.rsa_e, key.rsa_n));
      return digest_verify(k.get(), md, padded, data) ? std::expected<void, Err>{} : BAD_SIGNATURE;
    }
    // key_refusal has already turned these away at the top; they are listed so that the switch
    // names every key type.
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521:
    case KeyType::Dss:
      break;
  }
  return std::unexpected(fmt::format("signatures by {} keys are not supported", key.name));
}

CoreError sig_error(Err text) { return CoreError::signature(std::move(text)); }

CoreResult<void> check_namespace_of(const SshSignature& sig, std::string_view ns) {
  // The comparison is exact. It keeps a signature made for one purpose, such as a tag, from being
  // accepted for another, such as an attestation. The namespace is also part of the signed data,
  // so rewriting it in the signature makes verification fail.
  if (sig.sig_namespace != ns)
    return std::unexpected(sig_error(
        fmt::format("signature namespace is {}, expected {}", quoted(sig.sig_namespace), quoted(ns))));
  return {};
}

// Step 4 of verification: the namespace has been checked already.
CoreResult<void> verify_parsed(const SshSignature& sig, BytesView message) {
  // The hash named by the signature is applied to the message only. It is separate from the one
  // that the key's own scheme uses in verify_blob.
  const EVP_MD* md = nullptr;
  if (sig.hash_algorithm == "sha256") {
    md = EVP_sha256();
  } else if (sig.hash_algorithm == "sha512") {
    md = EVP_sha512();
  } else {
    return std::unexpected(sig_error(fmt::format("unsupported signature hash algorithm {}", quoted(sig.hash_algorithm))));
  }
  auto key = parse_key_blob(sig.public_key);
  if (!key) return std::unexpected(sig_error(std::move(key).error()));

  // The order and the length prefixes must match what the signer produced, byte for byte. The
  // values are taken from the signature as received, including the reserved field, so altering one
  // of them breaks verification. The message enters only as its digest.
  Bytes signed_data(SSHSIG_MAGIC);
  put_string(signed_data, sig.sig_namespace);
  put_string(signed_data, sig.reserved);
  put_string(signed_data, sig.hash_algorithm);
  put_string(signed_data, digest(md, message));

  auto ok = verify_blob(*key, sig.signature, signed_data);
  if (!ok) return std::unexpected(sig_error(std::move(ok).error()));
  return {};
}

// A null `allowed` accepts any key. On success the fingerprint of the signing key is returned,
// whichever candidate matched.
CoreResult<std::string> verify_candidates(const AllowedKeys* allowed, std::string_view ns,
                                          std::span<const BytesView> candidates, std::string_view armored) {
  if (candidates.empty()) return std::unexpected(sig_error("nothing to verify against"));
  SshSignature sig = TROV_TRY(parse_ssh_signature(armored));
  TROV_TRY(check_namespace_of(sig, ns));
  std::string fingerprint = sig.fingerprint();
  // Looked up before any cryptography, so a key outside the set is refused whether or not its
  // signature would verify.
  if (allowed && !allowed->contains(fingerprint))
    return std::unexpected(sig_error(fmt::format("signing key {} is not an allowed key", fingerprint)));
  // Starts out as success, so its error may be read only after a candidate has failed; the check
  // for an empty list at the top guarantees that. With several candidates, the last one's error is
  // reported.
  CoreResult<void> last;
  for (BytesView message : candidates) {
    last = verify_parsed(sig, message);
    if (last) return fingerprint;
  }
  return std::unexpected(std::move(last).error());
}

// The views point into the caller's strings, which must live until verification is done.
std::vector<BytesView> views_of(std::span<const std::string> texts) { return {texts.begin(), texts.end()}; }

}  // namespace

// --- Public keys ------------------------------------------------------------

std::string ssh_fingerprint(BytesView key_blob) {
  // Only the key blob is hashed, so a different comment on the key line does not change the
  // fingerprint.
  Hash h = hash::blob_id(key_blob);
  return "SHA256:" + base64_encode(as_view(h.span()), false);
}

std::string SshPublicKey::fingerprint() const { return ssh_fingerprint(blob); }

std::string SshPublicKey::to_openssh_line() const {
  std::string line = fmt::format("{} {}", algorithm, base64_encode(blob, true));
  // Left out when empty, so that the line does not end in a space.
  if (!comment.empty()) fmt::format_to(std::back_inserter(line), " {}", comment);
  return line;
}

CoreResult<SshPublicKey> parse_openssh_public_key(std::string_view line) {
  auto bad = [](std::string text) { return std::unexpected(CoreError::invalid(std::move(text))); };
  std::string_view t = trim_white_space(line);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  // Tested after trimming, so a final newline is accepted and a line break inside the text is not.
  if (t.find_first_of("\r\n") != std::string_view::npos) return bad("a public key is one line");
  size_t a_end = 0;
  while (a_end < t.size() && !is_blank(t[a_end])) ++a_end;
  std::string_view algorithm = t.substr(0, a_end);
  if (algorithm.empty()) return bad("the line is empty");
  size_t b_start = a_end;
  while (b_start < t.size() && is_blank(t[b_start])) ++b_start;
  size_t b_end = b_start;
  while (b_end < t.size() && !is_blank(t[b_end])) ++b_end;
  std::string_view b64 = t.substr(b_start, b_end - b_start);
  if (b64.empty()) return bad("the key data is missing after the algorithm name");
  size_t c_start = b_end;
  while (c_start < t.size() && is_blank(t[c_start])) ++c_start;

  // Only the first two fields are split at blanks. All that follows is the comment, so one such as
  // "work laptop" keeps its inner space.
  auto blob = base64_decode(b64);
  if (!blob) return bad("the key data is not valid Base64");
  auto key = parse_key_blob(*blob);
  if (!key) return bad(std::move(key).error());

  SshPublicKey out;
  // For RSA these two names denote signature schemes of the same key, whose blob still says
  // "ssh-rsa", so a line may use them. For other keys the two names must be equal.
  bool rsa_hash_name = key->type == KeyType::Rsa && (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512");
  if (algorithm != key->name && !rsa_hash_name)
    return bad(fmt::format("the line names {} but the key is {}", quoted(algorithm), quoted(key->name)));
  out.algorithm = std::string(algorithm);
  // Moved only after the comparison above, because key->name is a view into this blob.
  out.blob = std::move(*blob);
  out.comment = std::string(t.substr(c_start));
  return out;
}

// Stricter than parsing: a P-384 key or a 512-bit RSA key parses, but is refused here because its
// signatures could never be verified.
CoreResult<void> check_signing_key(const SshPublicKey& key) {
  auto parsed = parse_key_blob(key.blob);
  if (!parsed) return std::unexpected(CoreError::invalid(std::move(parsed).error()));
  if (auto refused = key_refusal(*parsed)) return std::unexpected(CoreError::invalid(std::move(*refused)));
  return {};
}

CoreResult<void> AllowedKeys::add_public_key_line(std::string_view line) {
  // A line that does not parse returns here and leaves the set unchanged.
  SshPublicKey key = TROV_TRY(parse_openssh_public_key(line));
  add_key(key);
  return {};
}

// --- Signatures -------------------------------------------------------------

CoreResult<SshSignature> parse_ssh_signature(std::string_view armored) {
  std::string_view t = trim_white_space(armored);
  if (!t.starts_with(ARMOR_BEGIN))
    return std::unexpected(sig_error(fmt::format("not an SSH signature: it does not begin with {}", ARMOR_BEGIN)));
  std::string_view body = t.substr(ARMOR_BEGIN.size());
  size_t end = body.find(ARMOR_END);
  if (end == std::string_view::npos)
    return std::unexpected(sig_error(fmt::format("the SSH signature has no {} line", ARMOR_END)));
  // The end marker must close the trimmed text, so a second signature or a note after it is
  // refused.
  if (end + ARMOR_END.size() != body.size())
    return std::unexpected(sig_error("there is text after the end of the SSH signature"));
  // Blanks and line breaks are dropped wherever they stand, so the width at which the Base64 was
  // wrapped does not matter.
  std::string b64;
  for (char c : body.substr(0, end))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
  auto blob = base64_decode(b64);
  if (!blob) return std::unexpected(sig_error("the SSH signature is not valid Base64"));

  BytesView b = *blob;
  if (!b.starts_with(SSHSIG_MAGIC)) return std::unexpected(sig_error("not an SSHSIG signature: wrong magic"));
  Wire w(b.substr(SSHSIG_MAGIC.size()), "SSHSIG signature");
  // A lambda, so that SSH_TRY can return string errors here while the function itself returns
  // CoreError. The fields are copied out, as the decoded blob ends with this function.
  auto parse = [&]() -> std::expected<SshSignature, Err> {
    uint32_t version = SSH_TRY(w.u32());
    if (version != SSHSIG_VERSION) return std::unexpected(fmt::format("unsupported SSHSIG version {}", version));
    SshSignature s;
    s.public_key = Bytes(SSH_TRY(w.string()));
    s.sig_namespace = std::string(SSH_TRY(w.string()));
    s.reserved = Bytes(SSH_TRY(w.string()));
    s.hash_algorithm = std::string(SSH_TRY(w.string()));
    s.signature = Bytes(SSH_TRY(w.string()));
    SSH_TRY(w.finish());
    return s;
  };
  auto sig = parse();
  if (!sig) return std::unexpected(sig_error(std::move(sig).error()));
  return std::move(*sig);
}

// Success shows that the key inside the signature signed the message, not that the key is one to
// accept. The caller has to judge the returned fingerprint, or use verify_ssh_signature_by.
CoreResult<std::string> verify_ssh_signature(std::string_view ns, BytesView message, std::string_view armored) {
  BytesView one[] = {message};
  return verify_candidates(nullptr, ns, one, armored);
}

// Meant for a text that exists in several format versions: the caller builds each one, and a
// single match is enough.
CoreResult<std::string> verify_any_payload(std::string_view ns, std::span<const std::string> candidates,
                                           std::string_view armored) {
  auto views = views_of(candidates);
  return verify_candidates(nullptr, ns, views, armored);
}

CoreResult<std::string> verify_ssh_signature_by(const AllowedKeys& allowed, std::string_view ns, BytesView message,
                                                std::string_view armored) {
  BytesView one[] = {message};
  return verify_candidates(&allowed, ns, one, armored);
}

// The allowed keys are consulted once per signature, not once per candidate, since the key is the
// same for all of them.
CoreResult<std::string> verify_any_payload_by(const AllowedKeys& allowed, std::string_view ns,
                                              std::span<const std::string> candidates, std::string_view armored) {
  auto views = views_of(candidates);
  return verify_candidates(&allowed, ns, views, armored);
}

}  // namespace trov::object
