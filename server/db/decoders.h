#pragma once

// Row decoders: one pure function per statement shape, reading columns by
// zero-based index. A bad column is DbError::Conversion with its index.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/uuid.h"
#include "server/db/access.h"
#include "api/shared_records.h"
#include "server/db/tokens.h"
#include "server/db/users.h"
#include "server/sql/conn.h"

namespace trov::db {

struct TokenAuthRow {
  int64_t token_id = 0;
  int64_t user_id = 0;
  std::string user;
  bool is_admin = false;
  std::string scope;
  std::optional<int64_t> project_id;
  std::optional<std::string> persona;
  std::optional<std::string> expires_at;
  bool site_admin = false;
};

struct UserFlags {
  std::string name;
  bool is_admin = false;
  bool site_admin = false;
};

// A text column read as a UUID; text that does not parse gives the nil UUID.
sql::DbResult<Uuid> get_uuid_or_nil(const sql::Row& r, size_t column);

// p.id, p.rules, member role, organisation role, custom role, its abilities.
sql::DbResult<ProjectAccessRow> decode_row_project_access(const sql::Row& r);
// t.id, u.id, u.name, u.is_admin, t.scope, t.project_id, t.persona, t.expires_at, u.site_admin.
sql::DbResult<TokenAuthRow> decode_row_token_auth(const sql::Row& r);
// t.id, t.label, t.scope, p.name, t.persona, t.created_at, t.last_used_at, t.expires_at, t.revoked;
// a scope that is not a role word reads as read.
sql::DbResult<TokenInfo> decode_row_token_info(const sql::Row& r, int64_t current_token_id);
// name, is_admin, site_admin.
sql::DbResult<UserFlags> decode_row_user_flags(const sql::Row& r);

// e.id, e.kind, user name or '', persona name or '', e.detail, e.created_at;
// the detail is read first and is JSON null when it does not read.
sql::DbResult<records::EventInfo> decode_row_event_info(const sql::Row& r);
// name, paths: the paths text as a JSON list of strings, empty when it is
// anything else.
sql::DbResult<std::pair<std::string, std::vector<std::string>>> decode_row_view_info(const sql::Row& r);
// u.name, u.is_admin, u.created_at, u.email, u.disabled, a.etag, upload sum;
// the avatar URL from the name and the etag, a negative sum as 0.
sql::DbResult<UserInfo> decode_row_user_info(const sql::Row& r);

// ------------------------------------------------------------ tuple decoders
// One decoder per column shape, read in column order with one conversion
// each; the first failing column is the error.

namespace col {
struct Text {
  using type = std::string;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_string(i); }
};
struct OptText {
  using type = std::optional<std::string>;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_opt_string(i); }
};
struct Int {
  using type = int64_t;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_i64(i); }
};
struct OptInt {
  using type = std::optional<int64_t>;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_opt_i64(i); }
};
struct U8 {
  using type = uint8_t;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_u8(i); }
};
struct U32 {
  using type = uint32_t;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_u32(i); }
};
struct Flag {
  using type = bool;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_bool(i); }
};
struct Blob {
  using type = Bytes;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_blob(i); }
};
struct OptBlob {
  using type = std::optional<Bytes>;
  static sql::DbResult<type> read(const sql::Row& r, size_t i) { return r.get_opt_blob(i); }
};
}  // namespace col

template <class... C>
using ColumnTuple = std::tuple<typename C::type...>;

namespace detail {
template <class... C, size_t... I>
sql::DbResult<ColumnTuple<C...>> decode_columns(const sql::Row& r, std::index_sequence<I...>) {
  ColumnTuple<C...> out;
  std::optional<sql::DbError> err;
  auto one = [&](auto& slot, auto read, size_t i) {
    if (err) return;
    auto v = read(r, i);
    if (v) slot = std::move(*v);
    else err = std::move(v).error();
  };
  (one(std::get<I>(out), &C::read, I), ...);
  if (err) return std::unexpected(std::move(*err));
  return out;
}
}  // namespace detail

template <class... C>
sql::DbResult<ColumnTuple<C...>> decode_columns(const sql::Row& r) {
  return detail::decode_columns<C...>(r, std::index_sequence_for<C...>{});
}

// Shared shapes.
inline constexpr auto decode_row_two_texts = &decode_columns<col::Text, col::Text>;
inline constexpr auto decode_row_three_texts = &decode_columns<col::Text, col::Text, col::Text>;
inline constexpr auto decode_row_int_text = &decode_columns<col::Int, col::Text>;
inline constexpr auto decode_row_text_flag = &decode_columns<col::Text, col::Flag>;
inline constexpr auto decode_row_text_opt_text = &decode_columns<col::Text, col::OptText>;
inline constexpr auto decode_row_text_int = &decode_columns<col::Text, col::Int>;
inline constexpr auto decode_row_int_bytes = &decode_columns<col::Int, col::Blob>;
inline constexpr auto decode_row_two_bytes = &decode_columns<col::Blob, col::Blob>;
inline constexpr auto decode_row_two_ints = &decode_columns<col::Int, col::Int>;
inline constexpr auto decode_row_text_bytes = &decode_columns<col::Text, col::Blob>;
inline constexpr auto decode_row_text_two_ints = &decode_columns<col::Text, col::Int, col::Int>;
inline constexpr auto decode_row_int_opt_bytes = &decode_columns<col::Int, col::OptBlob>;
inline constexpr auto decode_row_two_texts_opt_text = &decode_columns<col::Text, col::Text, col::OptText>;
inline constexpr auto decode_row_two_texts_bytes = &decode_columns<col::Text, col::Text, col::Blob>;
inline constexpr auto decode_row_bytes_u8 = &decode_columns<col::Blob, col::U8>;
inline constexpr auto decode_row_object_hash_kind = &decode_columns<col::Blob, col::Int>;

// Sign-in and sessions.
inline constexpr auto decode_row_login_user = &decode_columns<col::Int, col::OptText>;
inline constexpr auto decode_row_device_poll = &decode_columns<col::Text, col::OptInt, col::Text>;
inline constexpr auto decode_row_user_by_id =
    &decode_columns<col::Text, col::Flag, col::Text, col::OptText, col::Flag>;
inline constexpr auto decode_row_web_session =
    &decode_columns<col::Int, col::Int, col::Text, col::Text, col::Text, col::OptInt>;
inline constexpr auto decode_row_avatar = &decode_columns<col::Text, col::OptText, col::OptText>;
inline constexpr auto decode_row_avatar_image =
    &decode_columns<col::Text, col::OptText, col::OptText, col::OptBlob, col::Text>;
inline constexpr auto decode_row_image_upload =
    &decode_columns<col::Text, col::Text, col::Int, col::Int, col::Int, col::Text>;
inline constexpr auto decode_row_member =
    &decode_columns<col::Text, col::Text, col::OptText, col::OptText, col::OptText>;

// Changesets, versions and the mainline.
inline constexpr auto decode_row_conflict_changeset =
    &decode_columns<col::Text, col::Int, col::Text, col::Text, col::OptText, col::Text>;
inline constexpr auto decode_row_version_base = &decode_columns<col::Int, col::Blob, col::Text>;
inline constexpr auto decode_row_version_payload = &decode_columns<col::Blob, col::OptBlob>;
inline constexpr auto decode_row_changeset_owner = &decode_columns<col::Text, col::Text, col::Int, col::Text>;
inline constexpr auto decode_row_changeset_content = &decode_columns<col::U32, col::Blob>;
inline constexpr auto decode_row_version_content = &decode_columns<col::Int, col::Blob>;
inline constexpr auto decode_row_version_changes = &decode_columns<col::Text, col::Int, col::Text, col::OptBlob>;
inline constexpr auto decode_row_landed_after = &decode_columns<col::Text, col::OptText, col::Int>;
inline constexpr auto decode_row_projection =
    &decode_columns<col::Int, col::Int, col::Int, col::Blob, col::Int, col::OptInt, col::Text>;
inline constexpr auto decode_row_blame = &decode_columns<col::Int, col::OptBlob, col::OptText, col::OptText>;
inline constexpr auto decode_row_changed_path = &decode_columns<col::Int, col::Text, col::Text>;
inline constexpr auto decode_row_reset = &decode_columns<col::Int, col::Int, col::Int, col::Text>;
inline constexpr auto decode_row_ref_trees = &decode_columns<col::Text, col::Blob, col::Flag, col::OptBlob>;
inline constexpr auto decode_row_signed_ref = &decode_columns<col::Text, col::Int, col::Blob, col::Text>;
inline constexpr auto decode_row_revision_land = &decode_columns<col::Int, col::OptText, col::Text, col::Text>;

// Objects, records and line counts.
inline constexpr auto decode_row_loose_object =
    &decode_columns<col::Blob, col::U8, col::Blob, col::Flag, col::Flag>;
inline constexpr auto decode_row_object_by_hash = &decode_columns<col::U8, col::Blob, col::Flag, col::Flag>;
inline constexpr auto decode_row_object_with_hash = &decode_columns<col::Blob, col::Blob, col::Flag, col::Flag>;
inline constexpr auto decode_row_object_data = &decode_columns<col::Int, col::Blob, col::Flag>;
inline constexpr auto decode_row_line_count = &decode_columns<col::Blob, col::Int, col::Int>;

// Git import and export.
inline constexpr auto decode_row_merged_commit =
    &decode_columns<col::Text, col::Text, col::Blob, col::Text, col::Text, col::Blob, col::Blob>;
inline constexpr auto decode_row_subtree_commit = &decode_columns<col::Text, col::Text, col::Text, col::Blob>;
inline constexpr auto decode_row_import_commit =
    &decode_columns<col::Text, col::Text, col::Blob, col::Blob, col::Text>;
inline constexpr auto decode_row_git_graft = &decode_columns<col::Int, col::Text, col::Int, col::Int>;
inline constexpr auto decode_row_git_merged_at_path = &decode_columns<col::Text, col::Text, col::Blob, col::Text>;
inline constexpr auto decode_row_git_subtree =
    &decode_columns<col::Text, col::Text, col::Blob, col::Text, col::Text>;
inline constexpr auto decode_row_subtree_import = &decode_columns<col::Int, col::Text, col::Blob, col::Int>;

// Identity rows.
inline constexpr auto decode_row_admin_user =
    &decode_columns<col::Text, col::Flag, col::Flag, col::Text, col::Flag, col::Int, col::OptText, col::Int>;
inline constexpr auto decode_row_key_info =
    &decode_columns<col::Int, col::Text, col::Text, col::Text, col::OptText, col::Text>;
inline constexpr auto decode_row_signing_key =
    &decode_columns<col::Text, col::Text, col::Text, col::Text, col::OptText, col::Text, col::Flag>;
inline constexpr auto decode_row_activity_event =
    &decode_columns<col::OptInt, col::Text, col::Text, col::Text, col::Text, col::Text>;

// Rows of a project export, each tuple led by the user id the statement was
// run for.
inline auto decode_row_export_user(int64_t user_id) {
  return [user_id](const sql::Row& r) -> sql::DbResult<std::tuple<int64_t, std::string, std::optional<std::string>,
                                                                  std::optional<std::string>>> {
    auto [name, display, email] = TROV_TRY((decode_columns<col::Text, col::OptText, col::OptText>(r)));
    return std::tuple{user_id, std::move(name), std::move(display), std::move(email)};
  };
}
inline auto decode_row_export_signing_key(int64_t user_id) {
  return [user_id](const sql::Row& r)
             -> sql::DbResult<std::tuple<int64_t, std::optional<std::string>, std::string, std::string, std::string,
                                         std::string, std::string, bool>> {
    auto [persona, key, fingerprint, algorithm, label, created_at, revoked] = TROV_TRY(
        (decode_columns<col::OptText, col::Text, col::Text, col::Text, col::Text, col::Text, col::Flag>(r)));
    return std::tuple{user_id,           std::move(persona),    std::move(key),
                      std::move(fingerprint), std::move(algorithm), std::move(label),
                      std::move(created_at),  revoked};
  };
}

// Schema steps.
inline constexpr auto decode_row_old_topic =
    &decode_columns<col::Int, col::Text, col::Text, col::Text, col::Flag, col::Int, col::Text>;
inline constexpr auto decode_row_topic_seed = &decode_columns<col::Int, col::Text, col::Int, col::Text>;
inline constexpr auto decode_row_text_int_two_texts = &decode_columns<col::Text, col::Int, col::Text, col::Text>;
inline constexpr auto decode_row_text_two_ints_text = &decode_columns<col::Text, col::Int, col::Int, col::Text>;
inline constexpr auto decode_row_text_int_text = &decode_columns<col::Text, col::Int, col::Text>;

}  // namespace trov::db
