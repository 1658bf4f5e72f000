// Attestations of changesets and topics on both back ends. The journal, the
// signing keys, the land queue and the changeset answer are stand-ins here:
// the journal writes the attestation rows the way the real one does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log_record.h"
#include "core/signed_text.h"
#include "server/api/attest.h"
#include "tests/http/project_db.h"

namespace trov::db::testing {
namespace {

// Drives the attestation API against a test database and checks the rows, events and error texts
// it leaves. A request goes through attest or attest_topic into the API; the log record it applies
// reaches journal_, which turns it into one or more write_attestation calls. The tests then count
// what landed in attestations and events, and queue_runs_ tells how often the land queue was
// started. The hooks are set through free functions and not held by the fixture, so SetUp has to
// install them and TearDown has to clear them around each test.
sql::DbResult<void> write_attestation(sql::Conn& c, const Uuid& changeset, uint32_t version, const std::string& kind,
                                      bool passed, const std::string& note, int64_t user, int64_t persona,
                                      const std::string& at, const std::optional<std::string>& signature,
                                      const std::optional<std::string>& fingerprint, const std::string& details,
                                      const std::optional<Uuid>& topic) {
  // A missing signature, fingerprint or topic is stored as NULL and not as an empty string; the
  // tests find unsigned rows with "signature IS NULL".
  auto opt = [](const std::optional<std::string>& s) { return s ? sql::Value::text(*s) : sql::Value::null(); };
  // Size and hash are derived from details here, so they cannot disagree with the text. Details of
  // "all good" store 8 in details_bytes, the number the topic test reads back.
  TROV_TRY(c.execute("INSERT INTO attestations (changeset_id, version, kind, passed, note, user_id, persona_id, created_at, "
               "signature, key_fingerprint, details, details_bytes, details_sha256, topic_id) VALUES "
               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
               {changeset.to_string(), int64_t(version), kind, int64_t(passed), note, user, persona, at,
                opt(signature), opt(fingerprint), details, int64_t(details.size()),
                hash::to_hex(hash::sha256(details)), topic ? sql::Value::text(topic->to_string()) : sql::Value::null()}));
  return {};
}

class AttestTest : public ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before going on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    set_apply_log_record(journal_);
    // The services are given by position: signature check, land queue run, changeset answer.
    api::set_attestation_services({
        [this](sql::Conn&, const Caller&, std::string_view sig,
               std::span<const std::string> texts) -> std::expected<std::string, ApiError> {
          // The API offers several acceptable texts for one attestation; a signature equal to one
          // of them passes and yields a fixed key fingerprint.
          for (const auto& t : texts)
            if (sig == t) return std::string("SHA256:key");
          return std::unexpected(api::bad_request("signature does not verify"));
        },
        [this](sql::Conn&, int64_t) { ++queue_runs_; },
        [](sql::Conn&, const Caller&, const ProjectAccess&, const ChangesetRow& row) -> ApiResult<api::ChangesetInfo> {
          api::ChangesetInfo info;
          info.id = row.id;
          info.version = row.version;
          return info;
        },
    });
  }
  void TearDown() override {
    // The service lambdas capture this fixture, so they must be gone before it is destroyed.
    set_apply_log_record({});
    api::set_attestation_services({});
    ProjectDbTest::TearDown();
  }
  // Stores the version row that a signed attestation is checked against. ChangesetRefusals leaves
  // it out, and its signed request for version 3 gets "no such version".
  void version_row(int n, int version) {
    must_db(run([&](sql::Conn& c) -> sql::DbResult<void> {
      TROV_TRY(insert_changeset_version(c, project_, cs(n), version, 0, {}, 1, 1, "t", ""));
      return {};
    }));
  }
  ApiResult<api::ChangesetInfo> attest(std::string id, api::AddAttestation body, Caller who) {
    return run([&](sql::Conn& c) { return api::attest_changeset(c, who, "demo", id, body); });
  }
  ApiResult<api::TopicInfo> attest_topic(std::string topic, api::AddTopicAttestation body) {
    return run([&](sql::Conn& c) { return api::attest_topic(c, alice, "demo", topic, body); });
  }
  // Topics are created through the journal before it takes attestations.
  TopicRow topic(std::string name) {
    // journal_ answers a record that is not an attestation with an error, so it is unhooked while
    // the base class creates the topic and hooked up again before returning.
    set_apply_log_record({});
    TopicRow t = ProjectDbTest::topic(std::move(name));
    set_apply_log_record(journal_);
    return t;
  }
  // Static, so it can be installed as a plain function without a fixture; the int64_t argument is
  // not used.
  static sql::DbResult<void> journal_(sql::Conn& c, int64_t, const codec::LogRecord& rec) {
    if (auto* a = std::get_if<codec::AttestationAdded>(&rec)) {
      auto& v = std::get<codec::VersionRef>(a->target);
      return write_attestation(c, v.changeset_id, v.version, a->kind, a->passed, a->note, a->user_id, a->persona_id,
                               a->created_at, a->signature, a->key_fingerprint, a->details, std::nullopt);
    }
    auto* t = std::get_if<codec::TopicAttested>(&rec);
    if (!t) return std::unexpected(sql::DbError::other("not an attestation"));
    // One topic record fans out into a row per changeset. Kind, result, note and details are
    // shared, while signature and fingerprint belong to the single entry.
    for (const auto& e : t->entries)
      TROV_TRY(write_attestation(c, e.changeset_id, e.version, t->kind, t->passed, t->note, t->user_id, t->persona_id,
                                 t->created_at, e.signature, e.key_fingerprint, t->details, t->topic_id));
    return {};
  }
  int queue_runs_ = 0;
};

TEST_P(AttestTest, ChangesetRefusals) {
  add(1, "active", {}, {}, 3);
  add(2, "landed");
  // The body is filled by position: kind, passed, note, details, version, signature. An empty
  // message means that only the status is compared.
  struct Case {
    std::string id;
    api::AddAttestation body;
    bool anonymous;
    int status;
    std::string message;
  } cases[] = {
      {cs_id(1), {"ci", true}, true, 401, "this needs a signed-in user"},
      {cs_id(1), {"-ci", true}, false, 400, ""},
      {cs_id(1), {"ci", true, "one\ntwo"}, false, 400, ""},
      {cs_id(2), {"ci", true}, false, 409, "changeset is landed"},
      {cs_id(1), {"ci", true, "", "", 0}, false, 400,
       "version 0 is the empty start of the changeset; there is nothing to attest"},
      {cs_id(1), {"ci", true, "", "", 5}, false, 400, "changeset has no version 5"},
      {cs_id(1), {"ci", true, "", "", 3, "unsigned text"}, false, 404, "no such version"},
  };
  for (const auto& c : cases) {
    auto r = attest(c.id, c.body, c.anonymous ? anonymous_caller() : alice);
    ASSERT_FALSE(r) << c.id << " " << c.body.kind;
    EXPECT_EQ(r.error().status, c.status) << c.body.kind << " " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // A refusal must come before anything is written and before the queue is started.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestations"), 0);
  EXPECT_EQ(queue_runs_, 0);

  // With no services installed a signed-in caller gets 501, but an anonymous one still gets 401:
  // the sign-in check comes first.
  api::set_attestation_services({});
  auto off = attest(cs_id(1), {"ci", true}, alice);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().status, 501);
  EXPECT_EQ(attest(cs_id(1), {"ci", true}, anonymous_caller()).error().status, 401);
}

TEST_P(AttestTest, ChangesetAttestationsAreRecordedAndSignedOverAnyText) {
  add(1, "active", {}, {}, 2);
  version_row(1, 2);
  auto plain = attest(cs_id(1), {"ci", true, "green"}, alice);
  ASSERT_TRUE(plain) << plain.error().message;
  // The body named no version, so the attestation went to the current one, 2.
  EXPECT_EQ(plain->version, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestations WHERE version = 2 AND note = 'green' AND signature IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'attestation' AND detail LIKE '%\"signed\":false%'"), 1);
  EXPECT_EQ(queue_runs_, 1);

  // The stand-in keys take a signature equal to the signed text: the v1 text
  // names the project.
  Hash content = *must_db(run([&](sql::Conn& c) { return version_content_hash(c, cs(1), 2); }));
  // The text is built with passed = false and has to match the request in every part, which is why
  // the same signature fails below once the request says passed.
  std::string v1 = format_attestation_text_v1("demo", cs(1), 2, content, "ci", false);
  auto signed_ = attest(cs_id(1), {"ci", false, "", "", 2, v1}, alice);
  ASSERT_TRUE(signed_) << signed_.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestations WHERE key_fingerprint = 'SHA256:key'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'attestation' AND detail LIKE '%\"signed\":true%'"), 1);
  auto bad = attest(cs_id(1), {"ci", true, "", "", 2, v1}, alice);  // signed as failed, sent as passed
  ASSERT_FALSE(bad);
  // Still the plain and the signed row; the mismatched request added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestations"), 2);
}

TEST_P(AttestTest, TopicAttestationsMatchWhatTheTopicHasNow) {
  TopicRow t = topic("docs");
  auto empty = attest_topic("docs", {"ci", true});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "topic docs has no changesets in flight to attest");

  add(1, "active", {}, t.id, 1);
  add(2, "active", {}, t.id, 2);
  // Messages name a changeset by the first 8 characters of its id, followed by a slash and its
  // version.
  std::string s1 = cs_id(1).substr(0, 8), s2 = cs_id(2).substr(0, 8);
  // Each list differs from the topic's real state, changeset 1 at version 1 and changeset 2 at
  // version 2. The answer lists that state and not what was sent, so all three cases expect the
  // same text.
  struct Case {
    std::vector<api::TopicAttestVersion> sent;
  } moved[] = {
      {{{cs(1), 1}, {cs(2), 1}}},             // an older version of 2
      {{{cs(1), 1}, {cs(2), 2}, {cs(2), 2}}},  // 2 twice
      {{{cs(1), 1}}},                          // 2 left out
  };
  for (const auto& c : moved) {
    auto r = attest_topic("docs", {"ci", true, "", "", c.sent});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, "topic_moved");
    EXPECT_EQ(r.error().message, fmt::format("topic docs is not what was attested: it has {}/1, {}/2", s1, s2));
    EXPECT_EQ(json::to_string(*r.error().detail), fmt::format("[\"{}/1\",\"{}/2\"]", s1, s2));
  }

  // Here the topic is addressed by id instead of name, and the versions come in reverse order;
  // only the set has to match.
  auto ok = attest_topic(t.id.to_string(), {"ci", true, "green", "all good", {{cs(2), 2}, {cs(1), 1}}});
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->checks.size(), 1u);
  EXPECT_TRUE(ok->checks[0].current);
  EXPECT_EQ(ok->checks[0].details_bytes, 8u);
  // Two changesets give two events, yet the queue runs once for the whole request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'attestation' AND detail LIKE '%\"topic\":%'"), 2);
  EXPECT_EQ(queue_runs_, 1);
}

TEST_P(AttestTest, ApprovalsAdmitPathOwners) {
  // Bob is only a viewer but owns the path "docs". That ownership admits him for "approve" and for
  // no other kind tried here: "ci" stays at 403.
  exec("UPDATE projects SET rules = '{\"path_owners\":[{\"path\":\"docs\",\"users\":[\"bob\"]}]}'");
  exec(fmt::format("INSERT INTO members (project_id, user_id, role) VALUES ({}, 2, 'viewer')", project_));
  Caller bob = person(2, "bob");
  auto as = [&](std::string kind) {
    return run([&](sql::Conn& c) { return api::project_for_attestation(c, bob, "demo", kind); });
  };
  EXPECT_TRUE(as("approve"));
  auto check = as("ci");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().status, 403);
}

// TEST_P bodies get their back end from this instantiation; another fixture would need its own.
TROV_DB_BOTH_BACKENDS(AttestTest);

}  // namespace
}  // namespace trov::db::testing
