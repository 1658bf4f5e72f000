#pragma once

// Requests to a project's server whose answers the worktree commands
// render: topics, images and attestation details. Each builds its client
// with ctx::client_for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "api/changeset.h"
#include "api/image.h"
#include "api/topic.h"
#include "lib/client.h"
#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::topics {

struct TopicList {
  std::string project;
  std::vector<api::TopicInfo> topics;
};

// GET /projects/{project}/topics
client::Result<TopicList> list_topics(const ctx::Ctx& ctx);
// GET /projects/{project}/topics/{topic} (an id, an id prefix or a name)
client::Result<api::TopicInfo> get_topic(const ctx::Ctx& ctx, std::string_view topic);
// POST /projects/{project}/topics
client::Result<api::TopicInfo> create_topic(const ctx::Ctx& ctx, const api::NewTopic& body);
// PUT /projects/{project}/topics/{topic}
client::Result<api::TopicInfo> set_topic(const ctx::Ctx& ctx, std::string_view topic, const api::SetTopic& body);

}  // namespace trov::topics

namespace trov::automation {

// How a request with a raw body reaches the server: (client, method, path,
// body, content type). The default is the client's own send_raw; a test may
// put another in place.
using RawRequest = std::function<client::Result<client::Response>(client::Client&, std::string_view method,
                                                                   std::string_view path, BytesView body,
                                                                   std::string_view content_type)>;
RawRequest& raw_request();

inline constexpr uint64_t kImageLimit = 10485760;

// Reads the file ("cannot read {}: {}"), refuses one over 10 MB ("{} is {}
// MB; the limit is 10 MB"), takes the file's name as the alt text when it
// is blank, and POSTs /images?alt={} with the bytes.
client::Result<api::ImageInfo> upload_image(const ctx::Ctx& ctx, const std::filesystem::path& file,
                                            std::string_view alt);
// GET /images?limit={} on the command's server.
client::Result<api::ImageList> list_images(const ctx::Ctx& ctx, uint64_t limit);

// GET /projects/{project}/changesets/{id}/attestations/{n}; the details
// checked against their SHA-256 (the record's and, when given, `expected`).
client::Result<api::AttestationText> attestation_text(client::Client& client, std::string_view project,
                                                      std::string_view changeset, int64_t attestation,
                                                      const std::optional<Hash>& expected);
// GET /projects/{project}/revisions/{seq}/attestations/{n}; the same checks.
client::Result<api::AttestationText> revision_attestation_text(client::Client& client, std::string_view project,
                                                               uint64_t seq, int64_t attestation,
                                                               const std::optional<Hash>& expected);
// The check both use: "the details of attestation {} do not match their
// SHA-256" when the details' digest differs from either.
client::Result<void> check_details(const api::AttestationText& text, const std::optional<Hash>& expected);

}  // namespace trov::automation
