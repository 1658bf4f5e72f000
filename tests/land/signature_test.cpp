// Attestation signatures made by ssh-keygen, checked by the listing that
// verifies each one against the version it speaks for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/signed_text.h"
#include "server/db/changesets.h"
#include "server/land/apply.h"
#include "server/land/attestations.h"
#include "tests/land/land_fixture.h"
#include "tests/ssh_keygen.h"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::add_file;

using test::find_ssh_keygen;
// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command, giving its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the command's wait status, so output already read is dropped when the command
  // exits non-zero or is killed.
  return pclose(f) == 0 ? std::optional(out) : std::nullopt;
}

// Gives each test a fresh ed25519 key pair and the helpers to use it. The usual order is submit a
// changeset, take its content hash, sign a text over that hash, attest, then read the status. The
// key must be registered before the status is read, since verification looks it up in
// signing_keys.
class SignatureTest : public test::LandFixture {
 protected:
  void SetUp() override {
    test::LandFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the rest
    // would run on a fixture that was not set up.
    if (IsSkipped()) return;
    keygen = find_ssh_keygen();
    if (keygen.empty()) GTEST_SKIP() << "ssh-keygen is not installed; SSH signatures cannot be made here";
    key = dir.path() / "id_ed25519";
    ASSERT_TRUE(run(keygen + " -q -t ed25519 -N '' -C ann@trov -f " + key.string()));
    auto out = run(keygen + " -l -E sha256 -f " + key.string() + ".pub");
    ASSERT_TRUE(out);
    // ssh-keygen -l prints the key's bit length, its fingerprint, then the comment and type, so
    // the second word is the one to keep.
    std::stringstream words(*out);
    std::string bits;
    words >> bits >> fingerprint;
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << *out;
  }

  // Signs by writing the message to a file. ssh-keygen puts the signature beside it, as msg0.sig
  // for msg0, and the counter keeps a later call from meeting an existing .sig file.
  std::string sign(std::string_view message, std::string_view ns = ATTESTATION_NAMESPACE) {
    fs::path msg = dir.path() / ("msg" + std::to_string(counter++));
    // The stream is a temporary, destroyed at the end of this statement, so the message is flushed
    // and closed before ssh-keygen reads it.
    std::ofstream(msg, std::ios::binary) << message;
    // With standard input at /dev/null, a prompt would meet end of file instead of hanging the
    // test.
    auto ok = run(keygen + " -Y sign -q -f " + key.string() + " -n " + std::string(ns) + " " + msg.string() +
                  " </dev/null");
    EXPECT_TRUE(ok) << "ssh-keygen -Y sign failed";
    return slurp(msg.string() + ".sig");
  }

  // Without a persona the column is null, which leaves the key unbound and usable for any persona
  // of ann's.
  void register_key(std::optional<std::string> persona = std::nullopt, bool revoked = false) {
    ASSERT_TRUE(db.run([&](sql::Conn& c) {
      return c.execute(
          "INSERT INTO signing_keys (user_id, persona, public_key, fingerprint, algorithm, label, created_at, "
          "revoked) VALUES (?1, ?2, ?3, ?4, 'ssh-ed25519', 'laptop', ?5, ?6)",
          {ann.user_id, persona ? sql::Value::text(*persona) : sql::Value(), slurp(key.string() + ".pub"),
           fingerprint, format_now_rfc3339(), int64_t(revoked)});
    }));
  }

  // Applies the attestation as a log record. A signature that does not verify is still stored this
  // way, and the failure shows up later in the listing.
  void attest(const Uuid& id, const std::string& signature) {
    codec::AttestationAdded att;
    att.target = codec::VersionRef{id, 1};
    att.kind = "ci";
    att.passed = true;
    // The kind, verdict, note and details here must equal those in the signed v3 text, where the
    // details appear as their SHA-256. Changing them in one place alone makes an untouched
    // attestation fail.
    att.note = "tests pass";
    att.details = "412 tests, 0 failures\n";
    att.user_id = ann.user_id;
    att.persona_id = ann.persona_id;
    att.signature = signature;
    att.key_fingerprint = fingerprint;
    att.created_at = format_now_rfc3339();
    ASSERT_TRUE(db.run([&](sql::Conn& c) { return sql::apply_log_record(c, project, att); }));
  }

  Hash content(const Uuid& id) {
    auto h = db.run([&](sql::Conn& c) { return db::version_content_hash(c, id, 1); });
    // There are two layers to check: the query may fail, or it may succeed and find no hash.
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : Hash{};
  }

  ops::SignatureStatus status(const Uuid& id) {
    auto listed = db.run([&](sql::Conn& c) { return ops::list_verified_attestations(c, "demo", id); });
    EXPECT_TRUE(listed) << listed.error().message;
    // Callers submit a new changeset for each attestation, so exactly one is expected. On failure
    // a default status is returned, so the caller's own checks still run.
    EXPECT_EQ(listed ? listed->size() : 0u, 1u);
    return listed && !listed->empty() ? listed->front().status : ops::SignatureStatus{};
  }

  std::string keygen;
  fs::path key;
  std::string fingerprint;
  int counter = 0;
};

constexpr std::string_view NO_MATCH = "the signature does not match this version's content, verdict, title and details";

// Signs and attests a new changeset for each case, alters the database directly, and checks the
// verdict of the listing. Altering after signing leaves the signature itself valid, so a failure
// comes from what it is compared with.
TEST_P(SignatureTest, ARealSignatureVerifiesAndAnyChangeToWhatItSignsFailsIt) {
  // Each change is a statement run after signing: ?1 is the changeset's id,
  // ?2 (when it takes it) another content id.
  struct Case {
    std::string name;
    std::string change;  // empty: none
    std::string reason;  // empty: verified
  };
  // In "legacy content" the right-hand sides use the row's old values, so legacy_hash receives the
  // signed hash while json_hash gets a different one. It still verifies, so a match on the legacy
  // hash is enough. The key cases show that revocation, removal and a binding to another persona
  // count at listing time, even for signatures made earlier.
  const Case cases[] = {
      {"untouched", "", ""},
      {"title", "UPDATE attestations SET note = 'tests were skipped' WHERE changeset_id = ?1", std::string(NO_MATCH)},
      {"verdict", "UPDATE attestations SET passed = 0 WHERE changeset_id = ?1", std::string(NO_MATCH)},
      {"kind", "UPDATE attestations SET kind = 'approve' WHERE changeset_id = ?1", std::string(NO_MATCH)},
      {"details",
       "UPDATE attestations SET details_sha256 = '" + hash::to_hex(hash::sha256(std::string_view("0 tests\n"))) +
           "' WHERE changeset_id = ?1",
       std::string(NO_MATCH)},
      {"content", "UPDATE changeset_versions SET json_hash = ?2 WHERE changeset_id = ?1", std::string(NO_MATCH)},
      {"legacy content", "UPDATE changeset_versions SET legacy_hash = COALESCE(json_hash, content), json_hash = ?2 WHERE changeset_id = ?1",
       ""},
      {"version gone", "DELETE FROM changeset_versions WHERE changeset_id = ?1", "the version it signs is gone"},
      {"recorded key", "UPDATE attestations SET key_fingerprint = 'SHA256:someone-else' WHERE changeset_id = ?1",
       "signed by a different key than the one recorded"},
      {"key gone", "DELETE FROM signing_keys", "the key is no longer registered to the attester"},
      {"key revoked", "UPDATE signing_keys SET revoked = 1", "the key has been revoked"},
      {"key bound elsewhere", "UPDATE signing_keys SET persona = 'robot'", "the key is bound to another persona"},
      {"key bound here", "UPDATE signing_keys SET persona = 'human'", ""},
  };
  register_key();
  Hash other_content = blob("not the version\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new changeset keeps the ?1 statements of one case away from the attestations of the
    // others.
    Uuid id = submit({add_file(c.name + ".txt", blob(c.name + "\n"))});
    Hash h = content(id);
    std::string text = format_attestation_text_v3(id, 1, h, "ci", true, "tests pass",
                                                  hash::sha256(std::string_view("412 tests, 0 failures\n")));
    attest(id, sign(text));
    if (!c.change.empty()) {
      // Parameters are bound by position and just for the placeholders present. The id goes first,
      // so a statement that uses ?2 must also use ?1.
      std::vector<sql::Value> params;
      if (c.change.find("?1") != std::string::npos) params.push_back(sql::Value::text(id.to_string()));
      if (c.change.find("?2") != std::string::npos) params.push_back(sql::blob(other_content));
      ASSERT_TRUE(db.run([&](sql::Conn& conn) { return conn.execute(c.change, sql::Params(params)); })) << c.change;
    }
    auto s = status(id);
    if (c.reason.empty()) {
      EXPECT_EQ(s.kind, ops::SignatureStatus::Kind::Verified) << s.reason;
    } else {
      EXPECT_EQ(s.kind, ops::SignatureStatus::Kind::Failed);
      EXPECT_EQ(s.reason, c.reason);
    }
    // Each case starts from one registered, unbound key.
    ASSERT_TRUE(db.run([&](sql::Conn& conn) { return conn.execute("DELETE FROM signing_keys", {}); }));
    // The same key file is registered again, so the fingerprint stays valid for the next case.
    register_key();
  }
}

// The v1 and v2 texts cover neither the note nor the details, yet an attestation carrying both
// still verifies with them. The last case signs the same kind of text as the first, so its failure
// comes from the namespace alone.
TEST_P(SignatureTest, OlderTextsAndOnlyTheAttestationNamespaceVerify) {
  register_key();
  struct Case {
    std::string name;
    bool v1;          // the project-named text instead of the short one
    std::string ns;
    bool verified;
  };
  const Case cases[] = {
      {"v2 text", false, std::string(ATTESTATION_NAMESPACE), true},
      {"v1 text", true, std::string(ATTESTATION_NAMESPACE), true},
      {"another namespace", false, "git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid id = submit({add_file(c.name + ".txt", blob(c.name + "\n"))});
    Hash h = content(id);
    std::string text = c.v1 ? format_attestation_text_v1("demo", id, 1, h, "ci", true)
                            : format_attestation_text_v2(id, 1, h, "ci", true);
    attest(id, sign(text, c.ns));
    auto s = status(id);
    EXPECT_EQ(s.kind, c.verified ? ops::SignatureStatus::Kind::Verified : ops::SignatureStatus::Kind::Failed)
        << s.reason;
  }
}

TROV_BOTH_BACKENDS_PACKS_ON_AND_OFF(SignatureTest);

}  // namespace
}  // namespace trov
