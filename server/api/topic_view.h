#pragma once

// The API's view of a topic: resolving the topic a request names, the
// `TopicInfo` answer (changesets in flight the caller may see, dependencies
// and the checks made on the whole topic), and the validation of a change to
// the topics it lands after.

#include <map>
#include <string_view>
#include <vector>

#include "api/topic.h"
#include "server/api/error.h"
#include "server/db/caller.h"
#include "server/db/changesets.h"
#include "server/db/topics.h"
#include "server/sql/conn.h"

namespace trov::api {

// A topic id, id prefix or name; 404 "no topic {}" when nothing matches.
std::expected<db::TopicRow, ApiError> find_topic(sql::Conn& conn, const db::ProjectAccess& project, std::string_view text);

std::expected<TopicInfo, ApiError> topic_info(sql::Conn& conn, const db::Caller& caller,
                                              const db::ProjectAccess& project, const db::TopicRow& topic);

// The topics `topic` lands after once `after` and `not_after` of the update
// apply. Nothing is written.
std::expected<std::vector<Uuid>, ApiError> set_topic_deps(sql::Conn& conn, const db::ProjectAccess& project,
                                                          const db::TopicRow& topic, const SetTopic& update);

}  // namespace trov::api
