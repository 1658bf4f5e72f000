#include "server/api/topics.h"

#include "api/bodies.h"
#include "api/topic.h"
#include "server/api/route_frame.h"
#include "server/ops/topic_ops.h"

namespace trov::api {

http::Response list_topics(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  return answer(run(q, [&](sql::Conn& c) { return list_topics_op(c, *caller, *project); }));
}

http::Response create_topic(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto body = body_value<NewTopic>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) { return create_topic_op(c, *caller, *project, *body); }));
}

http::Response get_topic(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto topic = path_value(q, "topic");
  if (!topic) return std::move(topic.error());
  return answer(run(q, [&](sql::Conn& c) { return get_topic_op(c, *caller, *project, *topic); }));
}

http::Response put_topic(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto topic = path_value(q, "topic");
  if (!topic) return std::move(topic.error());
  auto body = body_value<SetTopic>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) { return put_topic_op(c, *caller, *project, *topic, *body); }));
}

http::Response add_topic_attestation(RouteRequest& q) {
  auto caller = caller_of(q);
  if (!caller) return std::move(caller.error());
  auto project = path_value(q, "project");
  if (!project) return std::move(project.error());
  auto topic = path_value(q, "topic");
  if (!topic) return std::move(topic.error());
  auto body = body_value<AddTopicAttestation>(q);
  if (!body) return std::move(body.error());
  return answer(run(q, [&](sql::Conn& c) { return add_topic_attestation_op(c, *caller, *project, *topic, *body); }));
}

}  // namespace trov::api
