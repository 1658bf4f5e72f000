#pragma once

// The topic handlers: list, read, create, change and attest a project's
// topics. Each extracts the caller, its path values and (for POST and PUT)
// its JSON body, runs one operation on the blocking pool and answers 200
// with JSON or the ApiError.

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response list_topics(RouteRequest& q);            // GET /api/v1/projects/{project}/topics
http::Response create_topic(RouteRequest& q);           // POST /api/v1/projects/{project}/topics
http::Response get_topic(RouteRequest& q);              // GET /api/v1/projects/{project}/topics/{topic}
http::Response put_topic(RouteRequest& q);              // PUT /api/v1/projects/{project}/topics/{topic}
http::Response add_topic_attestation(RouteRequest& q);  // POST .../topics/{topic}/attestations

}  // namespace trov::api
