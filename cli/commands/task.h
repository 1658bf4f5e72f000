/*
 * Declares one record type per task subcommand and the variant that holds the chosen one.
 * TaskCommand::from_matches builds them, and the receiver branches on the type held in `v`.
 * Records that create or change a task use optionals for what may be left out, so absence survives
 * the conversion.
 */
#pragma once

// `task` and its eighteen subcommands. Task numbers, kinds, states and
// visibilities arrive as text, as typed.

#include <cstdint>
#include <optional>
#include <variant>

#include "cli/commands/work.h"

namespace trov::cli::commands {

// The record shared by the commands that only move a task to another state.
struct TaskStateArgs {
  Text number;
  std::optional<Text> note;
  static Conv<TaskStateArgs> from_matches(const At& at);
};

namespace task {
struct List {
  std::optional<Text> state;
  std::optional<Text> kind;
  std::optional<Text> search;
  bool mine = false;
  std::optional<Text> parent;
  bool subtasks = false;
  Texts tag;
};
struct Tags {};
struct Show {
  Text number;
};
struct New {
  Text title;
  Text description;
  std::optional<Text> writeup;
  std::optional<Text> kind;
  std::optional<uint8_t> priority;
  std::optional<Text> visibility;
  bool private_ = false;
  bool draft = false;
  std::optional<Text> changeset;
  bool completes = false;
  std::optional<Text> parent;
  std::optional<Text> assignee;
  Texts tag;
};
struct Split {
  Text parent;
  Text file;
  std::optional<Text> assignee;
  std::optional<Text> kind;
  std::optional<uint8_t> priority;
  bool draft = false;
  Texts tag;
};
// An unset optional means that field was not mentioned, which is different from text that is
// present but empty. tag and untag are separate lists, and the same tag may appear in both.
struct Edit {
  Text number;
  std::optional<Text> title;
  std::optional<Text> description;
  std::optional<Text> writeup;
  std::optional<Text> kind;
  std::optional<uint8_t> priority;
  std::optional<Text> visibility;
  std::optional<Text> parent;
  bool no_parent = false;
  std::optional<Text> assignee;
  Texts tag;
  Texts untag;
  std::optional<Text> note;
};
// Every field is optional, so a claim without a number is a valid record. The field order is
// relied on by the positional initialization in TaskCommand::from_matches.
struct Claim {
  std::optional<Text> number;
  std::optional<Text> kind;
  std::optional<Text> parent;
};
// These structs add no fields; their type alone says which state change was asked for. The
// inherited from_matches returns a TaskStateArgs, not the derived type, so the result has to be
// wrapped.
struct Release : TaskStateArgs {};
struct Complete : TaskStateArgs {};
struct Close : TaskStateArgs {};
struct Invalid : TaskStateArgs {};
struct Ready : TaskStateArgs {};
struct Draft : TaskStateArgs {};
struct Reopen : TaskStateArgs {};
struct Note {
  Text number;
  Text text;
};
struct Link {
  Text number;
  std::optional<Text> changeset;
  bool completes = false;
};
struct Unlink {
  Text number;
  std::optional<Text> changeset;
};
struct Delete {
  Text number;
};
}  // namespace task

struct TaskCommand {
  // A new subcommand needs its struct listed here and a branch in from_matches. Each type may
  // appear only once, or building the variant from a value becomes ambiguous.
  std::variant<task::List, task::Tags, task::Show, task::New, task::Split, task::Edit, task::Claim, task::Release,
               task::Complete, task::Close, task::Invalid, task::Ready, task::Draft, task::Reopen, task::Note,
               task::Link, task::Unlink, task::Delete>
      v;
  static Conv<TaskCommand> from_matches(const At& at);
};

}  // namespace trov::cli::commands
