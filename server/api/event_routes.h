#pragma once

// The handlers of a project's event log, its live event stream and its
// webhooks. The stream answers server-sent events: one message per event
// (its id, kind and the event as JSON), a comment line when nothing was sent
// for a while, resumable from the id of the last message received.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/http/message.h"
#include "server/http/router.h"

namespace trov::api {

http::Response list_events(RouteRequest& q);     // GET    .../events
http::Response event_stream(RouteRequest& q);    // GET    .../events/stream
http::Response read_webhooks(RouteRequest& q);   // GET    .../webhooks
http::Response post_webhook(RouteRequest& q);    // POST   .../webhooks
http::Response remove_webhook(RouteRequest& q);  // DELETE .../webhooks/{id}

// The resume point a "last-event-id" value names: a whole signed decimal
// integer with an optional sign; anything else names none.
std::optional<int64_t> parse_last_event_id(std::string_view value);

// How often an open stream checks again that its caller may still read the
// project: TROV_STREAM_ACCESS_SECS (whole seconds, at least 1), 60 by default.
std::chrono::seconds stream_access_interval();

}  // namespace trov::api
