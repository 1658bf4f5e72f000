/*
 * Stores and lists a user's images, and reads or replaces the user's avatar. A handler takes the
 * caller first, then decodes its query or body, and only then demands a signed-in user, so a
 * malformed request is answered as such before that check. Pictures are prepared outside the
 * database, and only the prepared value goes into the operation that stores it. Both avatar
 * writers end in one shared helper.
 */
#include "server/api/pictures.h"

#include <algorithm>

#include "api/identity_bodies.h"
#include "api/queries.h"
#include "server/api/helpers.h"
#include "server/api/route_frame.h"
#include "server/avatar/update.h"
#include "server/images/slots.h"
#include "server/ops/picture_ops.h"

namespace trov::api {

namespace dec = server::http;

namespace {

constexpr uint64_t kImagesBodyLimit = 10489856;  // 10 MiB + 4 KiB
constexpr uint64_t kAvatarBodyLimit = 5246976;   // 5 MiB + 4 KiB

// The whole body as bytes, whatever its content type, or the framework's
// refusal.
std::expected<std::string, http::Response> bytes_body_of(RouteRequest& q, uint64_t limit) {
  std::string held;
  dec::RequestView view = dec::request_view(q.request, limit, held);
  if (auto rej = dec::check_bytes_body(view)) return std::unexpected(dec::rejection_response(*rej));
  return held;
}

// Stores the update for the caller and answers the avatar.
http::Response avatar_update_response(RouteRequest& q, const db::Caller& caller,
                                      const std::expected<avatar::AvatarUpdate, ApiError>& update) {
  // A failed preparation arrives inside the argument and is answered here, so it never starts a
  // database operation.
  if (!update) return into_response(update.error());
  return answer(run(q, [&](sql::Conn& c) { return avatar::store_avatar_update(c, caller, *update); }));
}

}  // namespace

http::Response upload_image(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto query = query_of<UploadQuery>(q);
  if (!query) return std::move(query.error());
  auto body = bytes_body_of(q, kImagesBodyLimit);
  if (!body) return std::move(body.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  // The slot covers the preparation alone, so a slow database operation below does not keep other
  // uploads waiting for it.
  auto prepared = images::with_picture_slot([&] { return images::prepare_upload(*body); });
  if (!prepared) return into_response(prepared.error());
  // The raw upload can be about 10 MiB and is not needed once prepared. clear() alone would keep
  // the allocation through the database operation, so shrink_to_fit asks for it to be released.
  body->clear();
  body->shrink_to_fit();
  return answer(
      run(q, [&](sql::Conn& c) { return images::store_image(c, caller->user_id, *prepared, query->alt); }));
}

http::Response list_images(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto query = query_of<ImagesQuery>(q);
  if (!query) return std::move(query.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  // Clamps to 1..1000: no limit gives 50, 0 gives 1 and 5000 gives 1000.
  uint64_t limit = std::max<uint64_t>(1, std::min<uint64_t>(query->limit.value_or(50), 1000));
  return answer(run(q, [&](sql::Conn& c) { return images::list_user_images(c, caller->user_id, limit); }));
}

http::Response get_avatar(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  return answer(run(q, [&](sql::Conn& c) { return avatar::load_avatar_choice(c, caller->user_id, caller->user); }));
}

http::Response set_avatar(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto body = json_body_of<SetAvatar>(q);
  if (!body) return std::move(body.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  // Counting the set fields refuses both none (0) and several (2 or 3). With exactly one set, the
  // last branch below can take x without testing it.
  int present = int(body->placeholder.has_value()) + int(body->github.has_value()) + int(body->x.has_value());
  if (present != 1) return into_response(bad_request("set exactly one of placeholder, github or x"));
  avatar::AvatarChoice choice;
  if (body->placeholder) choice = avatar::PlaceholderChoice{std::move(*body->placeholder)};
  else if (body->github) choice = avatar::GithubChoice{std::move(*body->github)};
  else choice = avatar::XChoice{std::move(*body->x)};
  avatar::AvatarSources sources = avatar::sources_from_env();
  return avatar_update_response(q, *caller, avatar::prepare_update(sources, std::move(choice)));
}

http::Response upload_avatar(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto body = bytes_body_of(q, kAvatarBodyLimit);
  if (!body) return std::move(body.error());
  if (auto ok = require_signed_in(*caller); !ok) return into_response(ok.error());
  avatar::AvatarSources sources = avatar::sources_from_env();
  // The bytes are moved into the choice, which spares a second copy of up to about 5 MiB; body
  // must not be read after this.
  return avatar_update_response(q, *caller, avatar::prepare_update(sources, avatar::UploadChoice{std::move(*body)}));
}

}  // namespace trov::api
