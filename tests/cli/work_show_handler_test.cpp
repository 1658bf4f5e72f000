// `trov show` against a server of canned answers: the requests made for the
// details and projections, the details check, and the order of refusals.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/work/library.h"
#include "cli/work/show.h"
#include "core/expected.h"
#include "core/hash.h"
#include "tests/cli/handler_fixture.h"
#include "tests/cli/work_fake_client.h"

namespace trov::cli::cmd_work {
namespace {

// Runs `show` end to end on a changeset, a mainline revision and ranges, with a fake client in
// place of the server. A test fills `answers` by path, mostly through changeset_answers, builds
// the command with args and checks the Markdown, the JSON value or the error. make_client copies
// the map, so answers have to be in place before the client is made. Log pages and tree diffs are
// fixed in the fake and ignore the path asked for.
const char* kA = "af13f842-1111-4222-8333-444455556666";

// Answers log pages (its newest revision is @3) and tree diffs too.
class Server : public work_test::FakeClient {
 public:
  client::Result<client::LogPage> log(std::string_view) override {
    client::LogEntry e;
    e.seq = 3;
    e.created_at = "2026-12-07T10:00:00Z";
    client::LogPage p;
    p.entries.push_back(e);
    return p;
  }
  // An empty diff is enough here: the tests look at whether a diff was read, not at its content.
  client::Result<client::TreeDiff> get_tree_diff(std::string_view) override { return client::TreeDiff{}; }
  // A changeset's server record for the diff, when its path has an answer.
  client::Result<client::ChangesetInfo> get_changeset_info(std::string_view path) override {
    // Called for its failure: a path without an answer ends the call here. The value read is
    // dropped, and the record returned has just its version set.
    TROV_TRY(get(path));
    client::ChangesetInfo info;
    info.version = 2;
    return info;
  }
};

class WorkShowHandler : public HandlerTest {
 protected:
  std::unique_ptr<client::Client> make_client() override {
    auto s = std::make_unique<Server>();
    s->answers = answers;
    return s;
  }

  // Both arguments are pasted into JSON text unescaped, so they must hold no quotes, backslashes
  // or line breaks. The digest is passed separately from the details so that a test can make the
  // two disagree.
  void changeset_answers(const std::string& details, const std::string& digest) {
    std::string base = std::string("/projects/demo/changesets/") + kA;
    // Attestation 7 has details_bytes, 3 for the length of "log", and attestation 8 has none. Just
    // 7 gets an answer for its details below, so a request for those of 8 would find nothing.
    answers[base] = *json::parse(std::string("{\"id\":\"") + kA +
                                 "\",\"title\":\"Fix\",\"state\":\"active\",\"owner\":\"ana\",\"persona\":\"human\","
                                 "\"namespace\":\"team\",\"shared\":true,\"version\":1,\"description\":\"\",\"base_seq\":1,"
                                 "\"conflicts\":[],\"created_at\":\"t0\",\"updated_at\":\"t1\",\"files\":[],"
                                 "\"attestations\":["
                                 "{\"id\":7,\"kind\":\"ci\",\"passed\":true,\"title\":\"t\",\"note\":\"t\","
                                 "\"details_bytes\":3,\"version\":1,\"user\":\"bot\",\"persona\":\"ci\",\"created_at\":\"t2\"},"
                                 "{\"id\":8,\"kind\":\"review\",\"passed\":true,\"title\":\"\",\"note\":\"\","
                                 "\"version\":1,\"user\":\"bo\",\"persona\":\"human\",\"created_at\":\"t3\"}]}");
    answers[base + "/versions"] = *json::parse("[]");
    answers[base + "/attestations/7"] = *json::parse("{\"id\":7,\"kind\":\"ci\",\"passed\":true,\"title\":\"t\","
                                                     "\"details\":\"" + details + "\",\"details_sha256\":\"" + digest +
                                                     "\"}");
    answers[base + "/projections"] = *json::parse("[]");
  }

  commands::Show args(std::string rev) {
    commands::Show s;
    s.id = std::move(rev);
    return s;
  }

  std::map<std::string, json::Value> answers;
};

TEST_F(WorkShowHandler, ChangesetWithDetailsAndProjections) {
  // The digest is taken from the same text as the details, so the check passes and the block is
  // printed.
  changeset_answers("log", hash::to_hex(hash::sha256(std::string_view("log"))));
  commands::Show a = args(kA);
  a.details = true;
  a.projections = true;
  auto out = show(ctx_, a);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(out->markdown.find("\n### Details of ci on v1 (#7): passed t\n"), std::string::npos) << out->markdown;
  // One search string spans the end of the details fence and the next heading, which pins the
  // order: details first, then projections.
  EXPECT_NE(out->markdown.find("```text\nlog\n```\n\n### Projections\n\nNone stored"), std::string::npos)
      << out->markdown;
  // One entry for two attestations: the one without details adds nothing to the array.
  EXPECT_EQ(out->value.find("details")->as_array()->size(), 1u);
  EXPECT_EQ(out->value.find("projections")->as_array()->size(), 0u);
  EXPECT_NE(out->value.find("versions"), nullptr);
}

TEST_F(WorkShowHandler, DetailsThatDoNotMatchTheirDigestFailTheCommand) {
  // The digest is that of "log" while the server sends "tampered", so the hash of what arrived
  // can't match.
  changeset_answers("tampered", hash::to_hex(hash::sha256(std::string_view("log"))));
  commands::Show a = args(kA);
  a.details = true;
  auto out = show(ctx_, a);
  // A mismatch fails the whole command, so no output is left that could show the unproven text.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_error()->message, "the details of attestation 7 do not match their SHA-256");
}

TEST_F(WorkShowHandler, RefusalsForRevisionsAndComparisons) {
  // Rows with both flags set pin the order of refusals: --projections is named first. `@3` with
  // --details alone has no row because a single revision accepts it.
  struct Case {
    std::string rev;
    bool projections, details;
    std::string message;
  } cases[] = {
      {"@3", true, false, "--projections is for a changeset, not @3"},
      {"@3", true, true, "--projections is for a changeset, not @3"},
      {"@1..@3", false, true, "--details is for a changeset or a mainline revision (`@12`), not @1..@3"},
      {"@1..@3", true, true, "--projections is for a changeset, not @1..@3"},
  };
  // Refs and attestations of @3 are answered, so an error in the `@3` rows comes from the flag and
  // not from a failed read.
  answers["/projects/demo/refs"] = json::Value::array();
  answers["/projects/demo/revisions/3/attestations"] = *json::parse("{\"attestations\":[]}");
  for (const auto& c : cases) {
    commands::Show a = args(c.rev);
    a.projections = c.projections;
    a.details = c.details;
    auto out = show(ctx_, a);
    ASSERT_FALSE(out) << c.rev;
    EXPECT_EQ(out.error().kind(), client::Error::Kind::Other);
    EXPECT_EQ(out.error().display(), c.message);
  }
}

TEST_F(WorkShowHandler, RevisionDetailsWithoutAnyIsOneSentenceAndAnEmptyArray) {
  answers["/projects/demo/refs"] = *json::parse("[{\"name\":\"release\",\"seq\":3},{\"name\":\"old\",\"seq\":1}]");
  // The attestation has no details_bytes, so --details finds nothing to show and the command still
  // succeeds.
  answers["/projects/demo/revisions/3/attestations"] = *json::parse(
      "{\"seq\":3,\"attestations\":[{\"id\":1,\"seq\":3,\"kind\":\"ci\",\"passed\":true,\"title\":\"ok\","
      "\"note\":\"ok\",\"user\":\"bot\",\"persona\":\"ci\",\"created_at\":\"t\",\"signed_by\":null,"
      "\"signature\":null}]}");
  commands::Show a = args("@3");
  a.details = true;
  auto out = show(ctx_, a);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->markdown, "None of its attestations have details.\n");
  EXPECT_EQ(json_compact(out->value), "[]");
  // The same revision without --details gives the full view. Of the two refs, `release` is at 3
  // and is listed, while `old` is at 1 and is not.
  a.details = false;
  out = show(ctx_, a);
  ASSERT_TRUE(out) << out.error().display();
  // The fake's newest revision is @3, so it is the tip too.
  EXPECT_NE(out->markdown.find("- refs: release, tip\n"), std::string::npos) << out->markdown;
  EXPECT_NE(out->markdown.find("- pass **ci** by bot (ci): ok\n"), std::string::npos) << out->markdown;
}

TEST_F(WorkShowHandler, TheDiffIsOfTheVersionAskedFor) {
  changeset_answers("log", hash::to_hex(hash::sha256(std::string_view("log"))));
  const std::string base = std::string("/projects/demo/changesets/") + kA;
  // Only version 2 is there to read: a diff of the current version fails.
  answers[base + "?version=2"] = answers[base];
  answers.erase(base);
  commands::Show a = args(kA);
  a.version = 2;
  a.diff = true;
  auto out = show(ctx_, a);
  ASSERT_TRUE(out) << out.error().display();
  // The key is present with an empty string, which shows that the diff was asked for and came back
  // empty.
  EXPECT_EQ(*out->value.find("diff")->as_string(), "");
}

}  // namespace
}  // namespace trov::cli::cmd_work
