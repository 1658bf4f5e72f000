#pragma once

// The stored side of pictures: uploaded images (stored once per content,
// counted once per uploader) and each user's avatar row, with the answers
// the image and avatar routes give.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/identity.h"
#include "api/image.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/images/picture.h"
#include "server/sql/conn.h"

namespace trov::images {

using db::ApiResult;

// "/-/images/{hash}.{jpg|png}": jpg exactly for "image/jpeg".
std::string image_url(std::string_view hash, std::string_view content_type);
// Without '[', ']', line feeds and carriage returns, trimmed.
std::string clean_alt(std::string_view alt);

// In one transaction: the picture (kept as first stored when it is there
// already) and the user's upload of it (kept with its first time).
ApiResult<api::ImageInfo> store_image(sql::Conn& conn, int64_t user_id, const PreparedImage& image,
                                      std::string_view alt);
// The user's uploads, newest first (ties by hash), at most `limit`, with the
// count and total size of all of them.
ApiResult<api::ImageList> list_user_images(sql::Conn& conn, int64_t user_id, uint64_t limit);

}  // namespace trov::images

namespace trov::avatar {

using db::ApiResult;

// What an avatar change stores: a palette id, or a normalised picture.
struct PlaceholderUpdate {
  std::string placeholder;
};
struct PictureUpdate {
  std::string kind;  // "upload", "github" or "x"
  std::optional<std::string> source;
  std::string content_type;
  std::string data;
};
using AvatarUpdate = std::variant<PlaceholderUpdate, PictureUpdate>;

// The user's avatar as the routes answer it (the default placeholder of the
// name without a row).
ApiResult<api::AvatarInfo> load_avatar_choice(sql::Conn& conn, int64_t user_id, std::string_view name);
// Writes the whole row for a picture; the etag is the first 8 bytes of the
// SHA-256 of the bytes in hex.
sql::DbResult<void> store_avatar_image(sql::Conn& conn, int64_t user_id, std::string_view kind,
                                       const std::optional<std::string>& source, std::string_view content_type,
                                       std::string_view data);
// In one transaction: the row, the "user.avatar" event and the answer.
ApiResult<api::AvatarInfo> store_avatar_update(sql::Conn& conn, const db::Caller& caller, const AvatarUpdate& update);

}  // namespace trov::avatar
