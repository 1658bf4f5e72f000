/*
 * Binds each topic route to its operation through path_route or body_route, which do the
 * extraction, refusals and answering. The lambdas here only spread the path values and body into
 * the operation's arguments, and none asks for the mainline key, so they run as ordinary
 * operations.
 */
#include "server/api/topics.h"

#include "api/bodies.h"
#include "api/topic.h"
#include "server/api/route_frame.h"
#include "server/ops/topic_ops.h"

namespace trov::api {

namespace {

// The order fixes the indexes in the handlers: p[0] is the project and p[1] the topic.
constexpr std::array<std::string_view, 2> kTopic = {"project", "topic"};
using Topic = std::array<std::string, 2>;

}  // namespace

http::Response list_topics(RouteRequest& q) {
  return path_route(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p) {
    return list_topics_op(c, who, p[0]);
  });
}

http::Response create_topic(RouteRequest& q) {
  // The body type is spelled out because the compiler can't deduce it from the arguments.
  return body_route<NewTopic>(q, kProjectPath, [](sql::Conn& c, const db::Caller& who, const ProjectPath& p, const NewTopic& b) {
    return create_topic_op(c, who, p[0], b);
  });
}

http::Response get_topic(RouteRequest& q) {
  return path_route(q, kTopic, [](sql::Conn& c, const db::Caller& who, const Topic& p) {
    return get_topic_op(c, who, p[0], p[1]);
  });
}

http::Response put_topic(RouteRequest& q) {
  return body_route<SetTopic>(q, kTopic, [](sql::Conn& c, const db::Caller& who, const Topic& p, const SetTopic& b) {
    return put_topic_op(c, who, p[0], p[1], b);
  });
}

http::Response add_topic_attestation(RouteRequest& q) {
  return body_route<AddTopicAttestation>(
      q, kTopic, [](sql::Conn& c, const db::Caller& who, const Topic& p, const AddTopicAttestation& b) {
        return add_topic_attestation_op(c, who, p[0], p[1], b);
      });
}

}  // namespace trov::api
