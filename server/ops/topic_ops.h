#pragma once

// The operations behind the topic routes: list a project's topics, read
// one, create one, change one (with the topics it lands after) and attest
// one as a whole. Each resolves the project for the caller, writes topics
// and their dependencies only through journal records, records its events,
// and answers the topic as the caller sees it.

#include <string_view>
#include <vector>

#include "api/bodies.h"
#include "api/topic.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::api {

// The project's topics, oldest first, leaving out those that have had
// changesets but show the caller none in flight.
db::ApiResult<std::vector<TopicInfo>> list_topics_op(sql::Conn& conn, const db::Caller& caller,
                                                     std::string_view project);

db::ApiResult<TopicInfo> get_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::string_view topic);

db::ApiResult<TopicInfo> create_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                         const NewTopic& body);

// Create-or-set: a text that names no topic and is no id makes a topic of
// that name first.
db::ApiResult<TopicInfo> put_topic_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                      std::string_view topic, const SetTopic& body);
inline constexpr auto& set_topic = put_topic_op;

db::ApiResult<TopicInfo> add_topic_attestation_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                                  std::string_view topic, const AddTopicAttestation& body);

}  // namespace trov::api
