#pragma once

// The picture routes of the signed-in user: uploaded images for Markdown
// (POST and GET /api/v1/images) and the user's own avatar (GET, PUT and POST
// /api/v1/user/avatar). Pictures are checked and prepared under the
// process-wide picture permits before any database work starts.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response upload_image(RouteRequest& q);   // POST /api/v1/images
http::Response list_images(RouteRequest& q);    // GET /api/v1/images
http::Response get_avatar(RouteRequest& q);     // GET /api/v1/user/avatar
http::Response set_avatar(RouteRequest& q);     // PUT /api/v1/user/avatar
http::Response upload_avatar(RouteRequest& q);  // POST /api/v1/user/avatar

}  // namespace trov::api
