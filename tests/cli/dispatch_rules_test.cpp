// Dispatch's own rules: undo labels, the revision in `diff`'s paths and the
// readiness filter of `list`.

#include <gtest/gtest.h>

#include "cli/context.h"
#include "cli/dispatch.h"
#include "cli_process.h"

namespace trov::cli {
namespace {

using namespace commands;

// Checks decisions made from a command record or an environment map: the label for undo, the
// revision taken out of diff's paths, the readiness filter and the client's settings. The inputs
// are built by hand, so neither the parser nor a child process runs, and the tests share no state.
TEST(DispatchRules, UndoLabels) {
  EXPECT_EQ(undo_label(Command{New{}}), "new");
  EXPECT_EQ(undo_label(Command{Archive{}}), "archive");
  EXPECT_EQ(undo_label(Command{Land{}}), "land");
  // The label depends on the fields as well as the type: a land that only queues or dequeues gets
  // none.
  Land queued;
  queued.queue = true;
  EXPECT_EQ(undo_label(Command{queued}), std::nullopt);
  Land dequeued;
  dequeued.dequeue = true;
  EXPECT_EQ(undo_label(Command{dequeued}), std::nullopt);
  EXPECT_EQ(undo_label(Command{Status{}}), std::nullopt);
  EXPECT_EQ(undo_label(Command{Undo{}}), std::nullopt);
  EXPECT_EQ(undo_label(Command{Redo{}}), std::nullopt);
}

TEST(DispatchRules, RevisionInDiffPaths) {
  Diff rev;
  rev.paths = {"@12", "src"};
  take_revision_from_paths(rev);
  EXPECT_EQ(rev.id, "@12");
  EXPECT_EQ(rev.paths, (Texts{"src"}));

  Diff version;
  // A slash alone doesn't make a revision: this one is taken as the id, while src/main below stays
  // a path.
  version.paths = {"af13f842/2"};
  take_revision_from_paths(version);
  EXPECT_EQ(version.id, "af13f842/2");
  EXPECT_TRUE(version.paths.empty());

  Diff path;
  path.paths = {"src/main"};
  take_revision_from_paths(path);
  EXPECT_FALSE(path.id.has_value());
  EXPECT_EQ(path.paths, (Texts{"src/main"}));

  // An id already given wins, and "@4" is then left among the paths.
  Diff given;
  given.id = "@3";
  given.paths = {"@4"};
  take_revision_from_paths(given);
  EXPECT_EQ(given.id, "@3");
  EXPECT_EQ(given.paths, (Texts{"@4"}));
}

TEST(DispatchRules, Readiness) {
  List l;
  EXPECT_EQ(readiness(l), Readiness::Any);
  l.draft = true;
  EXPECT_EQ(readiness(l), Readiness::DraftsOnly);
  // Draft is still set here, so ready takes precedence when both are.
  l.ready = true;
  EXPECT_EQ(readiness(l), Readiness::ReadyOnly);
}

TEST(DispatchRules, ClientEnvironment) {
  ClientEnv home = client_env({{"TROV_HOME", "/h"}});
  EXPECT_EQ(home.config_dir, std::filesystem::path("/h"));
  EXPECT_EQ(home.data_dir, std::filesystem::path("/h/data"));
  EXPECT_EQ(home.token_store, TokenStoreKind::Credential);
  EXPECT_FALSE(home.token_override);

  EXPECT_EQ(client_env({{"TROV_TOKEN_STORE", "file"}}).token_store, TokenStoreKind::File);
  // The match is case-sensitive, and an unmatched value falls back to Credential.
  EXPECT_EQ(client_env({{"TROV_TOKEN_STORE", "FILE"}}).token_store, TokenStoreKind::Credential);

  struct Case {
    std::string token;
    std::optional<std::string> kept;
  };
  // Blank tokens count as absent, but a kept token isn't trimmed: " tok " retains both spaces.
  for (const Case& c : {Case{" tok ", " tok "}, Case{"   ", std::nullopt}, Case{"", std::nullopt},
                        Case{"\xff\xfe", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(client_env({{"TROV_TOKEN", c.token}}).token_override, c.kept);
  }
}

}  // namespace
}  // namespace trov::cli
