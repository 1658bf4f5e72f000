#include "lib/api/sync.h"

#include "core/json_record.h"
#include "api/land.h"

namespace trov::api {

namespace {

json::Value texts_json(const std::vector<std::string>& texts) {
  json::Value a = json::Value::array();
  for (const auto& t : texts) a.push(t);
  return a;
}

}  // namespace

json::Value serialize_in_conflict(const status::ConflictedChangeset& c) {
  json::Value o = json::Value::object();
  o.set("id", c.id.to_string());
  o.set("title", c.title);
  o.set("kind", c.kind);
  o.set("files", texts_json(c.files));
  o.set("unresolved", texts_json(c.unresolved));
  o.set("server_version", c.server_version ? json::Value(*c.server_version) : json::Value());
  o.set("dependents", json::to_value(c.dependents));
  json::Value options = json::Value::array();
  for (const auto& opt : c.options) {
    json::Value x = json::Value::object();
    x.set("action", opt.action);
    x.set("command", opt.command);
    x.set("does", opt.does);
    options.push(std::move(x));
  }
  o.set("options", std::move(options));
  return o;
}

json::Value serialize_sync_report(const SyncReport& r) {
  json::Value o = json::Value::object();
  o.set("offline", r.offline);
  json::Value pushed = json::Value::array();
  for (const auto& p : r.pushed) {
    json::Value x = json::Value::object();
    x.set("id", p.id.to_string());
    x.set("title", p.title);
    x.set("version", p.version);
    x.set("state", p.state);
    pushed.push(std::move(x));
  }
  o.set("pushed", std::move(pushed));
  o.set("diverged", json::to_value(r.diverged));
  o.set("landed", json::to_value(r.landed));
  o.set("from_seq", r.from_seq);
  o.set("to_seq", r.to_seq);
  if (r.returned_from) o.set("returned_from", *r.returned_from);
  o.set("files_updated", r.files_updated);
  json::Value conflicts = json::Value::array();
  for (const auto& c : r.conflicts) conflicts.push(serialize_conflict(c));
  o.set("conflicts", std::move(conflicts));
  o.set("needs_resolving", json::to_value(r.needs_resolving));
  o.set("notes", texts_json(r.notes));
  o.set("in_flight", r.in_flight);
  o.set("conflicting_with_applied", json::to_value(r.conflicting_with_applied));
  o.set("ready_clean_on_applied", json::to_value(r.ready_clean_on_applied));
  o.set("purged_objects", r.purged_objects);
  json::Value conflicted = json::Value::array();
  for (const auto& c : r.conflicted) conflicted.push(serialize_in_conflict(c));
  o.set("conflicted", std::move(conflicted));
  return o;
}

}  // namespace trov::api
