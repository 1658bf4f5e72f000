/*
 * Keeps uploaded pictures and avatar pictures in the database and turns the stored rows into API
 * records. Uploads use two tables: images holds the bytes under their content hash, image_uploads
 * holds one row per user and hash, and the listing joins the two. Avatars use one row per user,
 * which store_avatar_update replaces and then reads back through load_avatar_choice inside the
 * same transaction, so the answer shows what was written. A failing statement leaves the function
 * through TROV_TRY before the commit is reached.
 */
#include "server/ops/picture_ops.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "server/db/decoders.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/db/users.h"

namespace trov::images {

std::string image_url(std::string_view hash, std::string_view content_type) {
  return fmt::format("/-/images/{}.{}", hash, content_type == "image/jpeg" ? "jpg" : "png");
}

std::string clean_alt(std::string_view alt) {
  std::string out;
  // A bracket or line break in the text would cut the ![...] part of the Markdown short, so these
  // are dropped, not escaped: "a [b]" becomes "a b".
  for (char c : alt)
    if (c != '[' && c != ']' && c != '\n' && c != '\r') out += c;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  // For text of blanks alone b and e meet at the end, and substr(size, 0) gives an empty string.
  return out.substr(b, e - b);
}

ApiResult<api::ImageInfo> store_image(sql::Conn& conn, int64_t user_id, const PreparedImage& image,
                                      std::string_view alt) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  std::string now = format_now_rfc3339();
  // The same bytes uploaded again, by this user or another, hit the hash conflict and leave the
  // stored row as it is.
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO images (hash, content_type, width, height, size, data, user_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (hash) DO NOTHING",
      {image.hash, image.content_type, int64_t(image.width), int64_t(image.height), int64_t(image.size),
       sql::blob(image.data), user_id, now})));
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO image_uploads (user_id, hash, size, created_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (user_id, hash) DO NOTHING",
      {user_id, image.hash, int64_t(image.size), now})));
  // Read back instead of using `now`: when the insert above met an existing upload it changed
  // nothing, and the first upload's time is the one to report.
  std::string created = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT created_at FROM image_uploads WHERE user_id = ?1 AND hash = ?2", {user_id, image.hash},
      sql::decode_text)));
  api::ImageInfo info;
  info.hash = image.hash;
  info.url = image_url(image.hash, image.content_type);
  info.markdown = fmt::format("![{}]({})", clean_alt(alt), info.url);
  info.content_type = image.content_type;
  info.width = image.width;
  info.height = image.height;
  info.size = image.size;
  info.created_at = std::move(created);
  TROV_TRY(db::api(tx.commit()));
  return info;
}

namespace {
// A plain cast would turn -1 into 18446744073709551615; here it becomes 0.
uint64_t not_negative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }
}  // namespace

ApiResult<api::ImageList> list_user_images(sql::Conn& conn, int64_t user_id, uint64_t limit) {
  api::ImageList list;
  list.images = TROV_TRY(db::api(db::query_all<api::ImageInfo>(
      conn,
      "SELECT i.hash, i.content_type, i.width, i.height, u.size, u.created_at FROM image_uploads u "
      "JOIN images i ON i.hash = u.hash WHERE u.user_id = ?1 ORDER BY u.created_at DESC, i.hash LIMIT ?2",
      {user_id, int64_t(limit)}, [](const sql::Row& r) -> sql::DbResult<api::ImageInfo> {
        auto [hash, type, w, h, size, created] = TROV_TRY(db::decode_row_image_upload(r));
        api::ImageInfo i;
        // The URL is built before hash and type are moved into the record below; after the moves
        // both strings may be empty.
        i.url = image_url(hash, type);
        // The alt text is not stored with an upload, so the listing offers an empty one.
        i.markdown = fmt::format("![]({})", i.url);
        i.hash = std::move(hash);
        i.content_type = std::move(type);
        // Held to the range of uint32_t from both sides: -3 gives 0, 5000000000 gives 4294967295.
        i.width = uint32_t(std::min<uint64_t>(not_negative(w), UINT32_MAX));
        i.height = uint32_t(std::min<uint64_t>(not_negative(h), UINT32_MAX));
        i.size = not_negative(size);
        i.created_at = std::move(created);
        return i;
      })));
  // Counts without the limit, so the count may be larger than the list. SUM over no rows is NULL,
  // hence the COALESCE, and the cast keeps the sum an integer on PostgreSQL, whose SUM of bigints
  // is numeric.
  auto [count, bytes] = TROV_TRY(db::api(sql::query_row(
      conn, "SELECT COUNT(*), CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM image_uploads WHERE user_id = ?1",
      {user_id}, db::decode_row_two_ints)));
  list.count = not_negative(count);
  list.bytes = not_negative(bytes);
  return list;
}

}  // namespace trov::images

namespace trov::avatar {

ApiResult<api::AvatarInfo> load_avatar_choice(sql::Conn& conn, int64_t user_id, std::string_view name) {
  auto row = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn, "SELECT kind, placeholder, source, etag FROM avatars WHERE user_id = ?1", {user_id},
      [](const sql::Row& r) -> sql::DbResult<std::tuple<std::string, std::optional<std::string>,
                                                        std::optional<std::string>, std::string>> {
        // The decoder yields the first three columns and the etag is read by its position, so the
        // order of the SELECT list matters.
        auto [kind, placeholder, source] = TROV_TRY(db::decode_row_avatar(r));
        return std::tuple{std::move(kind), std::move(placeholder), std::move(source), TROV_TRY(r.get_string(3))};
      }))));
  api::AvatarInfo info;
  if (row) {
    auto& [kind, placeholder, source, etag] = *row;
    info.kind = std::move(kind);
    info.placeholder = std::move(placeholder);
    info.source = std::move(source);
    info.url = db::avatar_url_from_etag(name, etag);
  } else {
    info.kind = "placeholder";
    info.placeholder = std::string(db::default_placeholder(name));
    info.url = db::avatar_url_from_etag(name, std::nullopt);
  }
  for (std::string_view p : db::PLACEHOLDER_AVATARS) info.placeholders.emplace_back(p);
  return info;
}

sql::DbResult<void> store_avatar_image(sql::Conn& conn, int64_t user_id, std::string_view kind,
                                       const std::optional<std::string>& source, std::string_view content_type,
                                       std::string_view data) {
  // The etag depends on the bytes alone, so storing the same picture again leaves it unchanged.
  Hash digest = hash::sha256(data);
  std::string etag = hash::to_hex(digest).substr(0, 16);
  // The update overwrites every column besides the user id and sets placeholder to NULL, so
  // nothing of an earlier palette choice or picture stays behind. No transaction is opened here;
  // store_avatar_update brings its own.
  TROV_TRY(conn.execute(
      "INSERT INTO avatars (user_id, kind, placeholder, source, content_type, data, etag, updated_at) "
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (user_id) DO UPDATE SET kind = excluded.kind, "
      "placeholder = NULL, source = excluded.source, content_type = excluded.content_type, data = excluded.data, "
      "etag = excluded.etag, updated_at = excluded.updated_at",
      {user_id, kind, source, content_type, sql::blob(data), etag, format_now_rfc3339()}));
  return {};
}

ApiResult<api::AvatarInfo> store_avatar_update(sql::Conn& conn, const db::Caller& caller, const AvatarUpdate& update) {
  auto tx = TROV_TRY(db::api(conn.begin()));
  std::string kind;
  if (const auto* p = std::get_if<PlaceholderUpdate>(&update)) {
    TROV_TRY(db::api(db::set_placeholder_avatar(conn, caller.user_id, p->placeholder)));
    kind = "placeholder";
  } else {
    // With two alternatives in the variant this can only be a PictureUpdate; a third one would
    // make std::get throw here.
    const auto& pic = std::get<PictureUpdate>(update);
    TROV_TRY(db::api(store_avatar_image(conn, caller.user_id, pic.kind, pic.source, pic.content_type, pic.data)));
    kind = pic.kind;
  }
  json::Value detail = json::Value::object();
  detail.set("user", caller.user);
  detail.set("kind", kind);
  // An avatar belongs to no project, so the event is written without one.
  TROV_TRY(db::api(db::insert_event(conn, caller, std::nullopt, "user.avatar", std::move(detail))));
  // Read before the commit, so a failed read also leaves the change uncommitted.
  api::AvatarInfo info = TROV_TRY(load_avatar_choice(conn, caller.user_id, caller.user));
  TROV_TRY(db::api(tx.commit()));
  return info;
}

}  // namespace trov::avatar
