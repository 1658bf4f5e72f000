/*
 * Holds the arguments of each everyday command as plain values, and defines the Path, Text and
 * Texts aliases that the other command headers build on. from_matches fills a record, which then
 * owns its strings, paths and lists and does not depend on the storage they were read from.
 * Optionals mark what was not given, and booleans start out false.
 */
#pragma once

// The records of the everyday commands on a worktree, its changesets and
// the mainline history. Changeset and revision references are plain text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/convert.h"

namespace trov::cli::commands {

using Path = std::filesystem::path;
using Text = std::string;
using Texts = std::vector<std::string>;

struct Checkout {
  Text project;
  std::optional<Path> dir;
  std::optional<Text> view;
  Texts paths;
  static Conv<Checkout> from_matches(const At& at);
};

// Carries no arguments and has no from_matches, so it is simply constructed; Redo is the same.
struct Status {};

struct Diff {
  std::optional<Text> id;
  Texts paths;
  static Conv<Diff> from_matches(const At& at);
};

struct New {
  Text title;
  Text description;
  std::optional<Text> topic;
  // Unset means no namespace was given. Move has a field of the same name that is plain text,
  // because there the value is required.
  std::optional<Text> namespace_;
  bool empty = false;
  std::optional<Text> after;
  std::optional<Text> task;
  bool completes = false;
  bool ready = false;
  static Conv<New> from_matches(const At& at);
};

struct Record {
  Texts paths;
  std::optional<Text> id;
  std::optional<Text> title;
  std::optional<Text> note;
  bool force = false;
  static Conv<Record> from_matches(const At& at);
};

// switch, apply, unapply, archive: one changeset reference.
struct ChangesetRef {
  Text id;
  static Conv<ChangesetRef> from_matches(const At& at);
};
// Separate types with the same content, so the command stays known after conversion. The inherited
// from_matches gives back a ChangesetRef, and the caller has to wrap it, as in Switch{ref}.
struct Switch : ChangesetRef {};
struct Apply : ChangesetRef {};
struct Unapply : ChangesetRef {};
struct Archive : ChangesetRef {};

struct Sync {
  bool no_git_history = false;
  static Conv<Sync> from_matches(const At& at);
};

struct Goto {
  Text rev;
  static Conv<Goto> from_matches(const At& at);
};

struct Land {
  Texts ids;
  std::optional<Text> topic;
  bool queue = false;
  bool dequeue = false;
  static Conv<Land> from_matches(const At& at);
};

// lands may be empty after conversion, as only reason is required. The receiver has to decide what
// an empty list means before acting.
struct Unland {
  Texts lands;
  bool yes = false;
  bool dry_run = false;
  Text reason;
  static Conv<Unland> from_matches(const At& at);
};

struct Resolve {
  Text id;
  bool mine = false;
  bool theirs = false;
  bool merge = false;
  static Conv<Resolve> from_matches(const At& at);
};

struct Check {
  std::optional<Text> id;
  std::optional<Text> reference;
  static Conv<Check> from_matches(const At& at);
};

// Shares its short name with the List records in topic, view, task and other nested namespaces.
// Inside this namespace an unqualified List means this one, so the others need their qualifier.
struct List {
  std::optional<Text> state;
  bool mine = false;
  std::optional<Text> topic;
  bool ready = false;
  bool draft = false;
  std::optional<Text> by;
  std::optional<Text> against;
  static Conv<List> from_matches(const At& at);
};

struct Show {
  Text id;
  std::optional<uint32_t> version;
  bool diff = false;
  bool projections = false;
  bool details = false;
  static Conv<Show> from_matches(const At& at);
};

struct Edit {
  Text id;
  std::optional<Text> title;
  std::optional<Text> description;
  std::optional<Text> topic;
  std::optional<Text> stack;
  static Conv<Edit> from_matches(const At& at);
};

struct Move {
  Text id;
  Text namespace_;
  bool history = false;
  static Conv<Move> from_matches(const At& at);
};

struct Undo {
  bool list = false;
  static Conv<Undo> from_matches(const At& at);
};

struct Redo {};

struct Daemon {
  // In effect for a Daemon built in code; from_matches replaces it with the value it reads.
  uint64_t interval = 30;
  bool record = false;
  bool once = false;
  static Conv<Daemon> from_matches(const At& at);
};

struct Log {
  std::optional<Text> path;
  // Like page below, a default for directly built records. Keep it in step with the argument's own
  // default if the two are meant to agree.
  uint64_t limit = 30;
  std::optional<Text> search;
  std::optional<Text> by;
  std::optional<Text> since;
  std::optional<Text> until;
  uint64_t page = 1;
  static Conv<Log> from_matches(const At& at);
};

struct Blame {
  Text path;
  // An unset seq is distinct from 0, so test it before use.
  std::optional<uint64_t> seq;
  static Conv<Blame> from_matches(const At& at);
};

}  // namespace trov::cli::commands
