// `undo`, `undo --list` and `redo` over a log held in memory.

#include <gtest/gtest.h>

#include "cli/undo.h"

namespace trov::cli::cmd_undo {
namespace {

// Checks the markdown and JSON that the undo and redo commands produce, with an in-memory log in
// place of one on disk, so no worktree is needed. Each test sets up the log's fields, passes it to
// a command with an empty Ctx, and compares the output or the error. The log hands out the same
// outcome for undo and redo, so the difference between "Undid" and "Redid", or "undone" and
// "redone", comes from the commands.
struct MemoryLog final : oplog::OpLog {
  oplog::Listing listing;
  std::optional<oplog::OpOutcome> next;
  std::optional<oplog::Restored> state;
  bool in_worktree = true;

  CommandResult<oplog::Listing> list(const Ctx&) override { return listing; }
  CommandResult<oplog::OpOutcome> undo(const Ctx&) override {
    if (!next) return std::unexpected(CommandError(UserError::make("nothing to undo", "trov records operations that change this worktree")));
    return *next;
  }
  CommandResult<oplog::OpOutcome> redo(const Ctx&) override {
    if (!next) return std::unexpected(CommandError(UserError::make("nothing to redo", "redo reverses `trov undo`")));
    return *next;
  }
  CommandResult<void> record_undo_point(const Ctx&, const std::string&) override { return {}; }
  CommandResult<std::optional<oplog::Restored>> restored(const Ctx&) override {
    if (!in_worktree) return std::optional<oplog::Restored>{};
    return state;
  }
};

TEST(UndoCommands, EmptyList) {
  MemoryLog log;
  auto out = undo(Ctx{}, true, log);
  ASSERT_TRUE(out.has_value());
  // The heading is printed even when there are no entries, while the JSON is a bare empty array.
  EXPECT_EQ(out->markdown, "## Operations (newest first)\n\n");
  EXPECT_EQ(json_compact(out->value), "[]");
}

TEST(UndoCommands, ListWithPendingRedo) {
  MemoryLog log;
  // The entries are handed over newest first, 7 before 6, and both outputs keep that order.
  log.listing.entries = {{7, "2026-01-02T03:04:05Z", "trov record"}, {6, "2026-01-02T03:00:00Z", "trov new x"}};
  log.listing.redo = "trov land";
  auto out = undo(Ctx{}, true, log);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->markdown,
            "## Operations (newest first)\n\n- #7 2026-01-02T03:04:05Z `trov record`\n- #6 2026-01-02T03:00:00Z `trov new "
            "x`\n\n`trov redo` would redo `trov land`.\n");
  // The pending redo appears in the markdown only; the JSON holds just the entries.
  EXPECT_EQ(json_compact(out->value),
            "[{\"at\":\"2026-01-02T03:04:05Z\",\"command\":\"trov record\",\"id\":7},{\"at\":\"2026-01-02T03:00:00Z\","
            "\"command\":\"trov new x\",\"id\":6}]");
}

TEST(UndoCommands, UndoDescribesTheRestoredState) {
  MemoryLog log;
  log.next = oplog::OpOutcome{5, "trov record", {"`af13f842` has landed since; that cannot be undone (land a revert instead)"}};
  // The id and title make the "Current changeset" line, and the true flag adds the line about
  // restored edits.
  log.state = oplog::Restored{"af13f842", "Fix the parser", true};
  auto out = undo(Ctx{}, false, log);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->markdown,
            "Undid `trov record`.\nCurrent changeset: `af13f842` Fix the parser.\nRestored edits sync with your next "
            "command (or `trov sync`).\n- note: `af13f842` has landed since; that cannot be undone (land a revert "
            "instead)\n");
  // The note from the outcome is in both outputs, but the restored state is not part of the JSON.
  EXPECT_EQ(json_compact(out->value),
            "{\"command\":\"trov record\",\"notes\":[\"`af13f842` has landed since; that cannot be undone (land a revert "
            "instead)\"],\"undone\":5}");
}

TEST(UndoCommands, RedoWithoutCurrentOrDirtyRecords) {
  MemoryLog log;
  log.next = oplog::OpOutcome{3, "trov sync", {}};
  // A default Restored has no current changeset and no edits waiting, so the text shrinks to its
  // first line.
  log.state = oplog::Restored{};
  auto out = redo(Ctx{}, log);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->markdown, "Redid `trov sync`.\n");
  EXPECT_EQ(json_compact(out->value), "{\"command\":\"trov sync\",\"notes\":[],\"redone\":3}");
}

TEST(UndoCommands, LogErrorsPassThrough) {
  MemoryLog log;
  // With no outcome set, the log fails with a different error for each direction, and the command
  // must hand it on unchanged.
  auto u = undo(Ctx{}, false, log);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().user_error()->message, "nothing to undo");
  auto r = redo(Ctx{}, log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().user_error()->hint, "redo reverses `trov undo`");
}

}  // namespace
}  // namespace trov::cli::cmd_undo
