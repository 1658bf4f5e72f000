#pragma once

// Listing the changesets a user can see, with the filters of `trov list`
// and, against a set of changesets, how each in-flight one fits on top;
// and where one changeset applies among the project's refs.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/against.h"
#include "core/uuid.h"
#include "api/changeset.h"
#include "api/land.h"
#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"

namespace trov::changesets {

enum class Readiness { Any, ReadyOnly, DraftsOnly };

struct ListArgs {
  std::optional<std::string> state;
  std::optional<std::string> topic;
  std::optional<std::string> by;
  std::optional<std::string> against;
  Readiness readiness = Readiness::Any;
  bool mine = false;
};

// What fit checking found, when it ran.
struct FitInfo {
  std::string label;         // "the changeset applied here", "topic `x`", "`a1b2c3d4`, `e5f6a7b8`"
  std::vector<Uuid> set;     // the in-flight members of the set (with what they build on)
  std::map<Uuid, trov::Fit> fits;  // by changeset in flight
  std::vector<std::string> not_in_flight;  // named in the set, not in flight on the server
  std::optional<std::string> web;          // the same view on the web
};

struct ListResult {
  std::string project;
  std::vector<api::ChangesetInfo> changesets;
  std::vector<local::LocalChangeset> local_only;  // heads: changes left empty
  std::optional<Uuid> current;
  std::vector<Uuid> applied;
  std::optional<FitInfo> fit;
};

client::Result<ListResult> list(const ctx::Ctx& ctx, const ListArgs& args);

// How the in-flight changesets fit on the set a selector names ("applied",
// ids joined by commas, "topic:<name>"); no web address.
client::Result<FitInfo> against_report(const std::vector<api::ChangesetInfo>& in_flight, std::string_view selector,
                                       const std::vector<Uuid>& applied);
// "{server}/projects/{project}/changesets?against={short ids}" (a project
// behind an organisation: "{server}/{org}/{name}/...").
std::string against_link(std::string_view server, std::string_view project, const std::vector<Uuid>& ids);

struct CheckResult {
  Uuid id;
  std::vector<api::RefCheck> refs;
};

// The reference defaults to the worktree's current changeset.
client::Result<CheckResult> check(const ctx::Ctx& ctx, const std::optional<std::string>& reference,
                                  const std::optional<std::string>& ref);

}  // namespace trov::changesets
