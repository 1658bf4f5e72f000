#pragma once

// The object transfer handlers: which objects a project lacks, fetching
// objects as a frame stream, uploading blobs and graph changes, and the
// encoding map of migrated ids.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response objects_missing(RouteRequest& q);  // POST /api/v1/projects/{project}/objects/missing
http::Response objects_fetch(RouteRequest& q);    // POST /api/v1/projects/{project}/objects/fetch
http::Response objects_upload(RouteRequest& q);   // POST /api/v1/projects/{project}/objects
http::Response encoding_map(RouteRequest& q);     // POST /api/v1/projects/{project}/encoding/map

}  // namespace trov::api
