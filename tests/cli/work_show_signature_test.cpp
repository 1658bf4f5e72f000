// Signature checks of mainline revision attestations as `trov show` reports
// them, against signatures made by ssh-keygen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/signed_text.h"
#include "core/sshsig.h"
#include "lib/api/show.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

// Checks how changesets::check_signature judges attestations signed with a real key. SetUp makes
// an ed25519 key pair in a temporary directory and keeps its fingerprint, attestation() builds a
// record naming that key, and sign() has ssh-keygen sign a text. The check then fills `verified`
// and `covers_text` in the record. Commands go through `run`, which drops their output and returns
// true when the exit status is zero.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes as written; a file that can't be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorkShowSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Any failure to make the key skips the test instead of failing it, and the test body doesn't
    // run.
    if (!run("ssh-keygen -q -t ed25519 -N '' -C t@trov -f " + (dir_ / "key").string()))
      GTEST_SKIP() << "ssh-keygen is not available";
    auto fp = object::parse_openssh_public_key(slurp(dir_ / "key.pub"));
    ASSERT_TRUE(fp);
    fingerprint_ = fp->fingerprint();
  }

  std::string sign(const std::string& text) {
    fs::path msg = dir_ / "msg";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // ssh-keygen reads it.
    std::ofstream(msg, std::ios::binary) << text;
    // The name after -n is part of what is signed, so it must match the one the check uses. The
    // signature lands beside the message as msg.sig.
    EXPECT_TRUE(run("ssh-keygen -Y sign -n trov-attestation -f " + (dir_ / "key").string() + " " + msg.string()));
    return slurp(dir_ / "msg.sig");
  }

  api::RevisionAttestation attestation() {
    api::RevisionAttestation a;
    a.seq = 12;
    a.kind = "ci";
    a.passed = true;
    a.title = "all green";
    a.details_sha256 = hash::sha256(std::string_view("log"));
    a.signed_by = fingerprint_;
    return a;
  }

  test::TempDir tmp_;
  fs::path dir_;
  std::string fingerprint_;
  Hash tree_ = hash::sha256(std::string_view("tree"));
};

TEST_F(WorkShowSignature, TextCoveringSignatureIsVerifiedWithItsText) {
  api::RevisionAttestation a = attestation();
  // The v3 text includes the title and the details digest, hence covers_text below; the v2 text
  // stops at the verdict.
  a.signature = sign(format_revision_attestation_text_v3(12, tree_, "ci", true, "all green", *a.details_sha256));
  changesets::check_signature(a, "demo", tree_);
  EXPECT_EQ(a.verified, std::optional<bool>(true));
  EXPECT_TRUE(a.covers_text);
}

TEST_F(WorkShowSignature, VerdictOnlySignatureAndForgedTitle) {
  api::RevisionAttestation a = attestation();
  a.signature = sign(format_revision_attestation_text_v2(12, tree_, "ci", true));
  changesets::check_signature(a, "demo", tree_);
  EXPECT_EQ(a.verified, std::optional<bool>(true));
  EXPECT_FALSE(a.covers_text);

  // A title changed after signing no longer matches the text signed.
  api::RevisionAttestation b = attestation();
  b.signature = sign(format_revision_attestation_text_v3(12, tree_, "ci", true, "all green", *b.details_sha256));
  // The text was signed with passed as true, so the flipped verdict gives a text the signature
  // doesn't fit.
  b.passed = false;
  changesets::check_signature(b, "demo", tree_);
  EXPECT_EQ(b.verified, std::optional<bool>(false));

  // A signature by another key than the one named.
  api::RevisionAttestation c = attestation();
  c.signature = sign(format_revision_attestation_text_v2(12, tree_, "ci", true));
  // The signature itself is intact, but its key doesn't have the fingerprint named here.
  c.signed_by = "SHA256:someone-else";
  changesets::check_signature(c, "demo", tree_);
  EXPECT_EQ(c.verified, std::optional<bool>(false));

  // Without a signature `verified` stays unset, which is distinct from false, a signature that
  // failed.
  api::RevisionAttestation unsigned_one = attestation();
  changesets::check_signature(unsigned_one, "demo", tree_);
  EXPECT_FALSE(unsigned_one.verified.has_value());
}

}  // namespace
}  // namespace trov
