#include "server/api/helpers.h"

#include <mutex>
#include <set>

#include "core/path.h"

namespace trov::api {

namespace {

std::mutex imports_mu;
std::set<int64_t>& imports() {
  static std::set<int64_t> running;
  return running;
}

}  // namespace

std::expected<std::optional<uint64_t>, ApiError> parse_revision_text(std::string_view text) {
  while (text.starts_with('@')) text.remove_prefix(1);
  if (text.empty() || text == "tip") return std::optional<uint64_t>();
  auto refuse = [] { return std::unexpected(bad_request("revisions are written like @12 (or `tip`)")); };
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return refuse();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return refuse();
    v = v * 10 + d;
  }
  return std::optional<uint64_t>(v);
}

std::expected<uint64_t, ApiError> parse_revision(sql::Conn& conn, int64_t project_id, std::string_view text) {
  auto parsed = parse_revision_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed) return **parsed;
  auto tip = sql::query_row(conn, "SELECT seq, tree, created_at FROM mainline WHERE project_id = ?1 ORDER BY seq DESC LIMIT 1",
                            {project_id}, [](const sql::Row& r) { return r.get_i64(0); });
  if (!tip) return std::unexpected(from_db_error(tip.error()));
  return static_cast<uint64_t>(*tip);
}

std::expected<std::vector<std::string>, ApiError> parse_path_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    auto comma = rest.find(',');
    std::string piece = object::normalize_path(rest.substr(0, comma));
    if (!piece.empty()) {
      auto checked = object::check_path(piece);
      if (!checked) return std::unexpected(bad_request(checked.error().display()));
      out.push_back(std::move(piece));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool header_lists_zstd(const http::Headers& headers, std::string_view name) {
  const std::string* v = http::visible_header(headers, name);
  if (!v) return false;
  std::string_view rest = *v;
  for (;;) {
    auto comma = rest.find(',');
    if (http::trim_blanks(rest.substr(0, comma)) == "zstd") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

ApiError signed_in_required() { return with_hint(unauthorized("this needs a signed-in user"), "run `trov login <url>`"); }

std::expected<void, ApiError> require_signed_in(const db::Caller& caller) {
  if (caller.user_id == 0) return std::unexpected(signed_in_required());
  return {};
}

std::expected<void, ApiError> require_project_creator(const db::Caller& caller) {
  if (caller.user_id == 0) return std::unexpected(signed_in_required());
  if (caller.scope != Role::Read && !caller.project_limit) return {};
  return std::unexpected(with_hint(forbidden("this token cannot create projects: it is read-only or limited to one project"),
                                   "use a token of write scope or more, for no one project"));
}

std::expected<void, ApiError> require_server_admin(const db::Caller& caller) {
  if (caller.admin) return {};
  return std::unexpected(forbidden("this needs a server admin"));
}

std::expected<void, ApiError> require_admin_token(const db::Caller& caller) {
  if (caller.user_id != 0 && caller.scope == Role::Admin && !caller.project_limit && (caller.admin || caller.site_admin))
    return {};
  return std::unexpected(forbidden("this needs a server admin"));
}

std::expected<void, ApiError> start_import(int64_t user_id) {
  std::lock_guard lock(imports_mu);
  if (!imports().insert(user_id).second)
    return std::unexpected(with_hint(make_error(429, "busy", "you are already importing a project"), "wait for it to finish"));
  return {};
}

void finish_import(int64_t user_id) {
  std::lock_guard lock(imports_mu);
  imports().erase(user_id);
}

}  // namespace trov::api
