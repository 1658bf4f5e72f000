#pragma once

// What the worktree command handlers share: the client library's context
// made from the command line's, short ids, and JSON values of records.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_error.h"
#include "cli/context.h"
#include "core/json_record.h"
#include "core/uuid.h"
#include "lib/ctx.h"

namespace trov::cli::cmd_work {

// The library's context for the command line's: the one make_context built,
// or one made now for a hand-built context; a test's client factory may be
// set on it after.
CommandResult<ctx::Ctx> library_ctx(const Ctx& ctx);

// The client factory library_ctx puts into every context it makes (a test
// puts its fake server here); empty: the built-in client.
ctx::ClientFactory& client_factory();

// The first 8 characters of an id's text.
std::string short_id(std::string_view id);
std::string short_id(const Uuid& id);

// Ids in running text: each short id in backticks, joined by ", ".
std::string short_ids(const std::vector<Uuid>& ids);

// Changed files as JSON: an array of objects with `path` and `kind`.
template <class T>
json::Value path_kind_json(const std::vector<T>& files) {
  json::Value a = json::Value::array();
  for (const auto& f : files) {
    json::Value o = json::Value::object();
    o.set("path", f.path);
    o.set("kind", f.kind);
    a.push(std::move(o));
  }
  return a;
}

// A record's JSON value, or null when it cannot be written.
template <class T>
json::Value record_json(const T& v) {
  auto parsed = json::parse(json::to_json(v));
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace trov::cli::cmd_work
