#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/signed_text.h"
#include "core/sshsig.h"
#include "tests/ssh_keygen.h"

namespace trov::object {
namespace {

namespace fs = std::filesystem;

// --- Building signatures in-process -----------------------------------------
// The SSHSIG layout as OpenSSH writes it, signed with OpenSSL keys. Used for
// the forms ssh-keygen cannot make here (security keys) and for damaged
// signatures.

void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char(v >> s);
}
void put_string(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
Bytes mpint(const BIGNUM* bn) {
  Bytes b(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(b.data()));
  if (!b.empty() && (uint8_t(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  Bytes out;
  put_string(out, b);
  return out;
}

Bytes sha(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Bytes(reinterpret_cast<char*>(out), n);
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string armor(std::string_view blob) {
  std::string b64 = base64(blob), out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

Bytes sshsig_blob(std::string_view pub, std::string_view ns, std::string_view hash_alg, std::string_view sig) {
  Bytes b = "SSHSIG";
  put_u32(b, 1);
  put_string(b, pub);
  put_string(b, ns);
  put_string(b, "");
  put_string(b, hash_alg);
  put_string(b, sig);
  return b;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

class TestSigner {
 public:
  enum Kind { Ed25519, SkEd25519, SkEcdsa };

  explicit TestSigner(Kind kind) : kind_(kind) {
    key_.reset(kind == SkEcdsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }

  Bytes public_blob() const {
    Bytes b;
    if (kind_ == SkEcdsa) {
      unsigned char point[65];
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
      put_string(b, "sk-ecdsa-sha2-nistp256@openssh.com");
      put_string(b, "nistp256");
      put_string(b, std::string_view(reinterpret_cast<char*>(point), n));
    } else {
      unsigned char pk[32];
      size_t n = sizeof pk;
      EVP_PKEY_get_raw_public_key(key_.get(), pk, &n);
      put_string(b, kind_ == Ed25519 ? "ssh-ed25519" : "sk-ssh-ed25519@openssh.com");
      put_string(b, std::string_view(reinterpret_cast<char*>(pk), n));
    }
    if (kind_ != Ed25519) put_string(b, application);
    return b;
  }

  // `sig_type` replaces the signature type name when given.
  std::string sign(std::string_view ns, std::string_view message, uint8_t flags = 0x01,
                   std::string_view sig_type = {}) const {
    Bytes to_sign = "SSHSIG";
    put_string(to_sign, ns);
    put_string(to_sign, "");
    put_string(to_sign, "sha512");
    put_string(to_sign, sha(EVP_sha512(), message));
    if (kind_ != Ed25519) {
      Bytes sk = sha(EVP_sha256(), application);
      sk += char(flags);
      put_u32(sk, 7);  // counter
      sk += sha(EVP_sha256(), to_sign);
      to_sign = sk;
    }
    Bytes raw = raw_sign(to_sign);
    Bytes sig;
    if (kind_ == Ed25519) {
      put_string(sig, sig_type.empty() ? "ssh-ed25519" : sig_type);
      put_string(sig, raw);
    } else {
      put_string(sig, sig_type.empty() ? (kind_ == SkEcdsa ? "sk-ecdsa-sha2-nistp256@openssh.com"
                                                           : "sk-ssh-ed25519@openssh.com")
                                       : sig_type);
      put_string(sig, raw);
      sig += char(flags);
      put_u32(sig, 7);
    }
    return armor(sshsig_blob(public_blob(), ns, "sha512", sig));
  }

  std::string application = "ssh:";

 private:
  Bytes raw_sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, kind_ == SkEcdsa ? EVP_sha256() : nullptr, nullptr, key_.get());
    size_t n = 0;
    EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    Bytes out(n, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out.resize(n);
    if (kind_ != SkEcdsa) return out;
    // DER to the SSH form: mpint r, mpint s.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(es, &r, &s);
    Bytes ssh = mpint(r) + mpint(s);
    ECDSA_SIG_free(es);
    return ssh;
  }

  Kind kind_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

void expect_signature_error(const CoreResult<std::string>& r, std::string_view message = {}) {
  ASSERT_FALSE(r) << "verified as " << *r;
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Signature) << r.error().display();
  if (!message.empty()) {
    EXPECT_EQ(r.error().display(), message);
  }
}

// The decoded SSHSIG blob of an armored signature, for damaging it.
Bytes blob_of(const std::string& armored) {
  auto sig = parse_ssh_signature(armored);
  EXPECT_TRUE(sig);
  return sshsig_blob(sig->public_key, sig->sig_namespace, sig->hash_algorithm, sig->signature);
}

TEST(SshSig, SecurityKeyForms) {
  for (auto kind : {TestSigner::SkEd25519, TestSigner::SkEcdsa}) {
    TestSigner s(kind);
    const std::string msg = "trov tag v2\ntag t\nseq 1\ntree x\n";
    auto ok = verify_ssh_signature("trov-tag", msg, s.sign("trov-tag", msg));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(*ok, ssh_fingerprint(s.public_blob()));
    expect_signature_error(verify_ssh_signature("trov-tag", msg + "x", s.sign("trov-tag", msg)),
                           "the signature does not verify");
    // Without the user-presence flag the key was never touched.
    expect_signature_error(verify_ssh_signature("trov-tag", msg, s.sign("trov-tag", msg, 0x00)),
                           "the security key signature does not show user presence");
    // The application is part of what the key signed.
    auto parsed = *parse_ssh_signature(s.sign("trov-tag", msg));
    s.application = "ssh:other";
    expect_signature_error(
        verify_ssh_signature("trov-tag", msg,
                             armor(sshsig_blob(s.public_blob(), "trov-tag", "sha512", parsed.signature))),
        "the signature does not verify");
  }
}

TEST(SshSig, BuiltSignatureAndDamage) {
  TestSigner s(TestSigner::Ed25519);
  const std::string msg = "hello\n";
  const std::string good = s.sign("trov-attestation", msg);
  ASSERT_TRUE(verify_ssh_signature("trov-attestation", msg, good));

  // A flipped byte in the signature itself.
  Bytes blob = blob_of(good);
  Bytes flipped = blob;
  flipped[flipped.size() - 5] ^= 0x01;
  expect_signature_error(verify_ssh_signature("trov-attestation", msg, armor(flipped)),
                         "the signature does not verify");

  Bytes bad_magic = blob;
  bad_magic[0] = 'X';
  Bytes bad_version = blob;
  bad_version[9] = 2;
  Bytes trailing = blob + "!";
  struct Case {
    std::string armored;
    std::string message;  // empty: any Signature error
  };
  const std::string begin = "-----BEGIN SSH SIGNATURE-----\n", end = "-----END SSH SIGNATURE-----\n";
  const Case cases[] = {
      {armor(bad_magic), "not an SSHSIG signature: wrong magic"},
      {armor(bad_version), "unsupported SSHSIG version 2"},
      {armor(trailing), "SSHSIG signature has trailing bytes"},
      {armor(blob.substr(0, blob.size() - 10)), "SSHSIG signature is truncated"},
      {begin + "not*base64!\n" + end, "the SSH signature is not valid Base64"},
      {begin + "QUJD\n" + end, "not an SSHSIG signature: wrong magic"},
      {begin + "QUJDRA=\n" + end, "the SSH signature is not valid Base64"},
      {good.substr(0, good.size() - end.size()), ""},
      {good + "extra", ""},
      {"-----BEGIN PGP SIGNATURE-----\n" + good.substr(begin.size()), ""},
      {"", ""},
      {armor(sshsig_blob("junk", "trov-attestation", "sha512", "x")), ""},
      {s.sign("trov-attestation", msg, 1, "ssh-rsa"), "signature type \"ssh-rsa\" does not match key type \"ssh-ed25519\""},
  };
  for (const auto& c : cases)
    expect_signature_error(verify_ssh_signature("trov-attestation", msg, c.armored), c.message);

  // An unsupported hash algorithm is refused.
  auto sig = *parse_ssh_signature(good);
  expect_signature_error(
      verify_ssh_signature("trov-attestation", msg,
                           armor(sshsig_blob(sig.public_key, sig.sig_namespace, "sha1", sig.signature))),
      "unsupported signature hash algorithm \"sha1\"");
}

TEST(SshSig, NamespaceIsQuotedInItsMessage) {
  TestSigner s(TestSigner::Ed25519);
  expect_signature_error(verify_ssh_signature("trov-tag", "m", s.sign("odd\"ns\n", "m")),
                         "signature namespace is \"odd\\\"ns\\n\", expected \"trov-tag\"");
}

TEST(SshSig, NoCandidatesFailsWithoutReadingTheSignature) {
  expect_signature_error(verify_any_payload("trov-tag", {}, "garbage"), "nothing to verify against");
  AllowedKeys none;
  expect_signature_error(verify_any_payload_by(none, "trov-tag", {}, "garbage"), "nothing to verify against");
}

TEST(SshSig, PublicKeyLines) {
  TestSigner s(TestSigner::Ed25519);
  const std::string b64 = base64(s.public_blob());
  auto key = parse_openssh_public_key("\n  ssh-ed25519   " + b64 + "   me@host  \n\n");
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(key->algorithm, "ssh-ed25519");
  EXPECT_EQ(key->comment, "me@host");
  EXPECT_EQ(key->to_openssh_line(), "ssh-ed25519 " + b64 + " me@host");
  EXPECT_EQ(key->fingerprint(), ssh_fingerprint(s.public_blob()));
  EXPECT_EQ(parse_openssh_public_key("ssh-ed25519 " + b64)->to_openssh_line(), "ssh-ed25519 " + b64);

  for (const std::string& bad : {std::string(""), std::string("ssh-ed25519"), "ssh-ed25519 " + b64.substr(1),
                                 "ssh-rsa " + b64, "ssh-ed25519 " + base64("\0\0\0\3abc"),
                                 std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                                             "-----END OPENSSH PRIVATE KEY-----\n")}) {
    auto r = parse_openssh_public_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
  }
}

// --- Signatures made by ssh-keygen -------------------------------------------

using test::find_ssh_keygen;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Runs a command, giving its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? std::optional(out) : std::nullopt;
}

class SshKeygen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keygen_ = find_ssh_keygen();
    if (keygen_.empty()) return;
    char tmpl[] = "/tmp/trov-sshsig-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    for (auto [name, args] : {std::pair{"ed25519", "-t ed25519"}, {"ecdsa", "-t ecdsa -b 256"},
                              {"ecdsa384", "-t ecdsa -b 384"}, {"rsa", "-t rsa -b 2048"}}) {
      if (!run(keygen_ + " -q " + args + " -N '' -C test@trov -f " + (dir_ / name).string())) {
        keygen_.clear();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (keygen_.empty()) GTEST_SKIP() << "ssh-keygen is not installed; SSH signatures cannot be made here";
  }

  // Signs `message` with the named key in namespace `ns`; extra options go to ssh-keygen.
  static std::string sign(const std::string& key, const std::string& ns, std::string_view message,
                          const std::string& extra = "") {
    static int counter = 0;
    fs::path msg = dir_ / ("msg" + std::to_string(counter++));
    write_file(msg, message);
    auto ok = run(keygen_ + " -Y sign -q -f " + (dir_ / key).string() + " -n " + ns + " " + extra + " " +
                  msg.string() + " </dev/null");
    EXPECT_TRUE(ok) << "ssh-keygen -Y sign failed for " << key;
    return read_file(msg.string() + ".sig");
  }

  // The fingerprint as ssh-keygen prints it.
  static std::string keygen_fingerprint(const std::string& key) {
    auto out = run(keygen_ + " -l -E sha256 -f " + (dir_ / key).string() + ".pub");
    EXPECT_TRUE(out);
    std::stringstream words(out.value_or(""));
    std::string bits, fp;
    words >> bits >> fp;
    return fp;
  }

  static std::string public_line(const std::string& key) { return read_file(dir_ / (key + ".pub")); }

  static inline std::string keygen_;
  static inline fs::path dir_;
};

TEST_F(SshKeygen, VerifiesEveryKeyType) {
  const std::string msg = "trov attestation v2\nchangeset x\nversion 1\ncontent y\nkind ci\npassed true\n";
  struct Case {
    std::string key, extra;
  };
  const Case cases[] = {{"ed25519", ""}, {"ecdsa", ""}, {"rsa", ""}, {"rsa", "-O hashalg=sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.extra);
    const std::string sig = sign(c.key, "trov-attestation", msg, c.extra);
    auto fp = verify_ssh_signature("trov-attestation", msg, sig);
    ASSERT_TRUE(fp) << fp.error().display();
    EXPECT_EQ(*fp, keygen_fingerprint(c.key));
    EXPECT_EQ(fp->size(), 7u + 43u);
    EXPECT_EQ(*fp, parse_openssh_public_key(public_line(c.key))->fingerprint());

    // White space around the armor is fine.
    EXPECT_TRUE(verify_ssh_signature("trov-attestation", msg, "\n\n  " + sig + "  \n\n"));
    expect_signature_error(verify_ssh_signature("trov-tag", msg, sig),
                           "signature namespace is \"trov-attestation\", expected \"trov-tag\"");
    expect_signature_error(verify_ssh_signature("trov-attestation", msg + " ", sig),
                           "the signature does not verify");
    std::string tampered = msg;
    tampered[tampered.find("true")] = 'T';
    expect_signature_error(verify_ssh_signature("trov-attestation", tampered, sig), "the signature does not verify");
  }
}

TEST_F(SshKeygen, RefusesKeyTypesItCannotVerify) {
  const std::string sig = sign("ecdsa384", "trov-tag", "m");
  expect_signature_error(verify_ssh_signature("trov-tag", "m", sig),
                         "signatures by ecdsa-sha2-nistp384 keys are not supported");
  // Its public key still reads, for registration.
  auto key = parse_openssh_public_key(public_line("ecdsa384"));
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(key->algorithm, "ecdsa-sha2-nistp384");
  EXPECT_EQ(key->fingerprint(), keygen_fingerprint("ecdsa384"));
}

// What registration refuses is exactly what verification can never accept.
TEST_F(SshKeygen, SigningKeysMustBeOnesSignaturesCanBeCheckedBy) {
  for (const char* usable : {"ed25519", "ecdsa", "rsa"}) {
    auto key = parse_openssh_public_key(public_line(usable));
    ASSERT_TRUE(key) << usable;
    EXPECT_TRUE(check_signing_key(*key)) << usable;
  }
  auto p384 = parse_openssh_public_key(public_line("ecdsa384"));
  ASSERT_TRUE(p384);
  auto refused = check_signing_key(*p384);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "signatures by ecdsa-sha2-nistp384 keys are not supported");

  // RSA moduli outside 1024 to 16384 bits, which ssh-keygen will not make.
  for (auto [bits, text] : {std::pair{512, "RSA keys of 512 bits are not accepted (at least 1024)"},
                            std::pair{16392, "RSA keys of 16392 bits are not accepted (at most 16384)"}}) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free), n(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    BN_set_bit(n.get(), bits - 1);
    BN_set_bit(n.get(), 0);
    Bytes blob;
    put_string(blob, "ssh-rsa");
    blob += mpint(e.get());
    blob += mpint(n.get());
    auto key = parse_openssh_public_key("ssh-rsa " + base64(blob));
    ASSERT_TRUE(key) << key.error().display();
    auto r = check_signing_key(*key);
    ASSERT_FALSE(r) << bits;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST_F(SshKeygen, RefusesSha1Rsa) {
  const std::string sig = sign("rsa", "trov-attestation", "m");
  auto parsed = *parse_ssh_signature(sig);
  // Rename the signature's algorithm to the SHA-1 one, keeping its bytes.
  Bytes inner = parsed.signature;
  uint32_t len = (uint8_t(inner[0]) << 24) | (uint8_t(inner[1]) << 16) | (uint8_t(inner[2]) << 8) | uint8_t(inner[3]);
  Bytes renamed;
  put_string(renamed, "ssh-rsa");
  renamed += inner.substr(4 + len);
  const std::string forged =
      armor(sshsig_blob(parsed.public_key, parsed.sig_namespace, parsed.hash_algorithm, renamed));
  expect_signature_error(verify_ssh_signature("trov-attestation", "m", forged),
                         "RSA signatures with SHA-1 (ssh-rsa) are not accepted");
}

TEST_F(SshKeygen, CandidateTexts) {
  Hash content;
  content.bytes.fill(0x11);
  const Uuid cs{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const std::vector<std::string> candidates = {
      format_attestation_text_v3(cs, 2, content, "ci", true, "title", hash::blob_id(std::string_view{})),
      format_attestation_text_v2(cs, 2, content, "ci", true),
      format_attestation_text_v1("proj", cs, 2, content, "ci", true),
  };
  const std::string sig = sign("ed25519", std::string(ATTESTATION_NAMESPACE), candidates[1]);
  auto fp = verify_any_payload(ATTESTATION_NAMESPACE, candidates, sig);
  ASSERT_TRUE(fp) << fp.error().display();
  EXPECT_EQ(*fp, keygen_fingerprint("ed25519"));
  expect_signature_error(verify_any_payload(ATTESTATION_NAMESPACE, std::span(candidates).first(1), sig),
                         "the signature does not verify");
  expect_signature_error(verify_any_payload(TAG_NAMESPACE, candidates, sig),
                         "signature namespace is \"trov-attestation\", expected \"trov-tag\"");
}

TEST_F(SshKeygen, AllowedKeysDecide) {
  const std::string msg = "trov tag v2\ntag v1\nseq 3\ntree t\n";
  const std::string sig = sign("ecdsa", "trov-tag", msg);

  AllowedKeys mine;
  ASSERT_TRUE(mine.add_public_key_line(public_line("ecdsa")));
  auto fp = verify_ssh_signature_by(mine, "trov-tag", msg, sig);
  ASSERT_TRUE(fp) << fp.error().display();
  EXPECT_TRUE(mine.contains(*fp));

  AllowedKeys others;
  ASSERT_TRUE(others.add_public_key_line(public_line("ed25519")));
  others.add_fingerprint(keygen_fingerprint("rsa"));
  const std::string refusal = "signing key " + keygen_fingerprint("ecdsa") + " is not an allowed key";
  expect_signature_error(verify_ssh_signature_by(others, "trov-tag", msg, sig), refusal);
  expect_signature_error(verify_ssh_signature_by(AllowedKeys{}, "trov-tag", msg, sig), refusal);
  const std::vector<std::string> candidates = {msg};
  expect_signature_error(verify_any_payload_by(others, "trov-tag", candidates, sig), refusal);
  EXPECT_TRUE(verify_any_payload_by(mine, "trov-tag", candidates, sig));
  // An allowed key still needs a signature that verifies.
  expect_signature_error(verify_ssh_signature_by(mine, "trov-tag", msg + "x", sig), "the signature does not verify");
}

}  // namespace
}  // namespace trov::object
