#pragma once

// Starting a changeset (`trov new`): a fresh local record made current in
// the worktree, the unrecorded edits recorded into it unless asked not to,
// and its first push when the server is reachable. With `after` it builds on
// another changeset, applied first when it is not yet. (This belongs with
// recording; it has its own file so that it can use applying without the
// record core depending on it.)

#include <optional>
#include <string>
#include <string_view>

#include "lib/ctx.h"
#include "lib/error.h"
#include "lib/local/changesets.h"
#include "lib/work/apply.h"
#include "lib/work/record.h"

namespace trov::record {

struct NewOptions {
  std::string title;
  std::string description;
  std::optional<std::string> topic;
  std::optional<std::string> namespace_;
  bool empty = false;  // do not record current edits
  std::optional<std::string> after;
  bool ready = false;  // start it ready instead of as a draft
};

struct NewOutcome {
  local::LocalChangeset record;
  RecordReport recorded;
  std::optional<ApplyOutcome> applied_after;
};

client::Result<NewOutcome> new_changeset(const ctx::Ctx& ctx, const NewOptions& opts);

// The namespace to store: "/..." is refused as a path the shell expanded;
// a first segment "personal" or "private" becomes the signed-in user's
// personal namespace ("~user") on the server; anything else as it is.
client::Result<std::string> resolve_namespace(const ctx::Ctx& ctx, std::string_view server, std::string_view ns);

}  // namespace trov::record
