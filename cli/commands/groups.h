/*
 * Gives each command group a closed set of choices: a struct whose variant `v` holds one
 * alternative at a time, filled by the static from_matches. Code that receives a command tells the
 * choices apart by type, so even a subcommand without arguments has its own empty struct.
 */
#pragma once

// The nested subcommand sets of `topic`, `worktree`, `view` and `image`.

#include <optional>
#include <variant>

#include "cli/commands/work.h"

namespace trov::cli::commands {

namespace topic {
struct List {};
struct Show {
  Text topic;
};
struct New {
  Text name;
  Text description;
  bool separately = false;
};
// An empty optional means the option was not given. The two lists have no such state: not given
// and given with no entries look the same.
struct Set {
  Text topic;
  std::optional<Text> name;
  std::optional<Text> description;
  std::optional<bool> together;
  Texts after;
  Texts not_after;
};
}  // namespace topic

struct TopicCommand {
  std::variant<topic::List, topic::Show, topic::New, topic::Set> v;
  static Conv<TopicCommand> from_matches(const At& at);
};

namespace worktree {
struct Add {
  Path dir;
  std::optional<Text> view;
};
struct List {};
struct Remove {
  Path dir;
  bool force = false;
};
}  // namespace worktree

struct WorktreeCommand {
  std::variant<worktree::Add, worktree::List, worktree::Remove> v;
  static Conv<WorktreeCommand> from_matches(const At& at);
};

namespace view {
struct List {};
struct Set {
  Text name;
  Texts paths;
};
struct Delete {
  Text name;
};
}  // namespace view

struct ViewCommand {
  std::variant<view::List, view::Set, view::Delete> v;
  static Conv<ViewCommand> from_matches(const At& at);
};

namespace image {
struct Upload {
  std::vector<Path> files;
  std::optional<Text> alt;
};
struct List {
  // Applies only to a record built in code, since from_matches overwrites it.
  uint64_t limit = 30;
};
}  // namespace image

struct ImageCommand {
  std::variant<image::Upload, image::List> v;
  static Conv<ImageCommand> from_matches(const At& at);
};

}  // namespace trov::cli::commands
