#pragma once

// Routines the API handlers of many parts share: revision arguments, path
// lists, the zstd offer of a header, the right to create projects, the
// server-admin checks and the per-user guard of project imports.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/error.h"
#include "core/uuid.h"
#include "server/db/caller.h"
#include "server/db/changesets.h"
#include "server/db/namespaces.h"
#include "server/http/message.h"
#include "server/sql/conn.h"

namespace trov::api {

// "@12", "12", "+12", "tip", "@" (any number of leading "@"): the revision
// number; nothing or "tip" is the newest mainline revision.
std::expected<uint64_t, ApiError> parse_revision(sql::Conn& conn, int64_t project_id, std::string_view text);
// The grammar alone: the number, or nothing for the newest revision.
std::expected<std::optional<uint64_t>, ApiError> parse_revision_text(std::string_view text);

// The revision asked for, or the newest, with its tree. A given number passes
// the git-history check first, then must be on the mainline.
std::expected<std::pair<uint64_t, Hash>, ApiError> revision_or_tip(sql::Conn& conn, const db::ProjectAccess& project,
                                                                   std::optional<uint64_t> seq);
// The refusal of a revision still reserved for git history being imported;
// the git import installs it. Until then every revision passes.
using HistoryCheckFn = std::function<std::expected<void, ApiError>(sql::Conn&, int64_t project_id, uint64_t seq)>;
void set_history_check(HistoryCheckFn fn);
// Refuses a revision still reserved for git history being imported.
std::expected<void, ApiError> require_history_complete(sql::Conn& conn, int64_t project_id, uint64_t seq);

// Every in-flight changeset joined to `changeset` through `after` links in
// either direction, breadth-first with `changeset` first, kept when the caller
// may see it, holds the `code` ability and owns it or may write its namespace.
std::expected<std::vector<Uuid>, ApiError> resolve_stack(sql::Conn& conn, const db::Caller& caller,
                                                         const db::ProjectAccess& project,
                                                         const db::NamespaceAccess& na, const db::ChangesetRow& changeset);

// "changeset <short id>" for each changeset, in order.
std::vector<std::string> changeset_lines(const std::vector<db::ChangesetRow>& changesets);

// A comma-separated `view` value as normalised, checked repository paths.
std::expected<std::vector<std::string>, ApiError> parse_path_list(const std::optional<std::string>& text);

// Whether the header lists `zstd` (comma-separated, exact case).
bool header_lists_zstd(const http::Headers& headers, std::string_view name);

// The first 8 characters of an id's text.
std::string short_id(std::string_view id);

ApiError signed_in_required();
std::expected<void, ApiError> require_signed_in(const db::Caller& caller);
std::expected<void, ApiError> require_project_creator(const db::Caller& caller);
std::expected<void, ApiError> require_server_admin(const db::Caller& caller);
// A server or site admin with an admin-scope token and no project limit.
std::expected<void, ApiError> require_admin_or_site_admin(const db::Caller& caller);
inline std::expected<void, ApiError> require_admin_token(const db::Caller& caller) {
  return require_admin_or_site_admin(caller);
}

// The import guard: one project import per user at a time.
std::expected<void, ApiError> start_import(int64_t user_id);
void finish_import(int64_t user_id);

}  // namespace trov::api
