/*
 * Validates a project's description or rules and stores the accepted value in the project row.
 * Both setters finish their checks before they open a transaction, so a refused value writes
 * nothing. Inside the transaction the row update comes first and the event second, and the event
 * carries the same value that was stored.
 */
#include "server/land/settings.h"

#include <fmt/format.h>

#include <set>

#include "core/names.h"
#include "core/path.h"
#include "core/utf8.h"
#include "server/db/events.h"
#include "server/land/transaction.h"
#include "server/db/namespaces.h"
#include "server/db/users.h"

namespace trov::ops {

namespace {

db::ApiResult<void> name_ok(std::string_view kind, std::string_view name) {
  if (auto ok = check_name(kind, name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  return {};
}

// Gives back the normalized path, which callers must store in place of what was sent; the check
// runs on that form.
db::ApiResult<std::string> path_ok(const std::string& path) {
  std::string p = object::normalize_path(path);
  if (auto ok = object::check_path(p); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  return p;
}

}  // namespace

db::ApiResult<void> set_project_description(sql::Conn& conn, const db::Caller& caller,
                                            const db::ProjectAccess& access, std::string_view text) {
  std::string t(text);
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && space(t.front())) t.erase(t.begin());
  while (!t.empty() && space(t.back())) t.pop_back();
  // Counts code points, not bytes: 1000 two-byte letters take 2000 bytes and still pass.
  size_t chars = 0;
  bool bad = false;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    uint32_t cp = c;
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text keeps its lead byte as the value, so the inner
    // loop does not read past the end.
    if (len > 1 && i + len <= t.size()) {
      // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, len is 2, C3 & 1F
      // gives 3, and 3 shifted left by 6 with 29 hex added gives 233.
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    }
    // A line feed is the one control character allowed; a tab inside the text is refused.
    if ((cp < 32 && cp != 10) || (cp >= 127 && cp <= 159)) bad = true;
    ++chars;
    i += len;
  }
  if (chars > 1000 || bad) return std::unexpected(db::bad_request("descriptions are at most 1000 characters of text"));
  return in_transaction(conn, [&]() -> db::ApiResult<void> {
    TROV_TRY(db::api(conn.execute("UPDATE projects SET description = ?2 WHERE id = ?1", {access.project_id, t})));
    json::Value detail = json::Value::object();
    detail.set("description", t);
    return db::api(db::insert_event(conn, caller, access.project_id, "project.update", std::move(detail)));
  });
}

db::ApiResult<void> set_project_rules(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                      ProjectRules rules) {
  for (const auto& k : rules.required_attestations) TROV_TRY(name_ok("attestation", k));
  for (auto& o : rules.path_owners) {
    o.path = TROV_TRY(path_ok(o.path));
    // The id is dropped; only a failed lookup matters, and it ends the call.
    for (const auto& u : o.users) TROV_TRY(db::user_id_by_name(conn, u));
  }
  for (const auto& r : rules.protected_refs) TROV_TRY(name_ok("ref", r));
  if (rules.ready_namespace) {
    const std::string& ns = *rules.ready_namespace;
    auto na = TROV_TRY(db::api(db::load_namespace_access(conn, access, caller)));
    // A name starting with ~ does not count as shared, and existence is judged from the access
    // loaded for this caller.
    if (ns.starts_with("~") || !check_namespace(ns) || !db::namespace_exists(na, ns))
      return std::unexpected(db::bad_request(fmt::format("no shared namespace {} to move ready changesets to", ns),
                                             "list namespaces with `trov namespace list`"));
  }
  std::set<std::string> seen;
  for (const auto& r : rules.ref_rules) {
    TROV_TRY(name_ok("ref", r.name));
    if (r.name == "tip")
      return std::unexpected(db::bad_request("`tip` always points at the last land; it can't have a ref rule"));
    // insert reports false for a name already in the set, so a second rule for one ref is refused.
    if (!seen.insert(r.name).second) return std::unexpected(db::bad_request(fmt::format("{} has two ref rules", r.name)));
    for (const auto& k : r.require) TROV_TRY(name_ok("attestation", k));
    // With an empty list there would be no check to wait for before advancing.
    if (r.advance && r.require.empty())
      return std::unexpected(db::bad_request(
          fmt::format("{} advances when its checks pass, so it needs at least one (--require)", r.name)));
  }
  for (auto& p : rules.path_rules) {
    p.path = TROV_TRY(path_ok(p.path));
    for (const auto& k : p.require) TROV_TRY(name_ok("attestation", k));
  }
  // Built after the loops above so that it holds the normalized paths; the row and the event both
  // get this value.
  json::Value stored = to_json(rules);
  return in_transaction(conn, [&]() -> db::ApiResult<void> {
    TROV_TRY(db::api(conn.execute("UPDATE projects SET rules = ?2 WHERE id = ?1",
                                  {access.project_id, json::to_string(stored)})));
    return db::api(db::insert_event(conn, caller, access.project_id, "rules.set", stored));
  });
}

}  // namespace trov::ops
