/*
 * Sends the requests for topics, images and attestation details and reads the answers into client
 * records. The topic functions first get project and client from place, the image functions ask
 * ctx::client, and the attestation functions use the client their caller passes in. Each step
 * wrapped in TROV_TRY hands its error to the caller, so later steps run only after earlier ones
 * succeeded. Image bytes go through the replaceable raw_request function, and attestation text is
 * returned only once check_details has accepted it.
 */
#include "lib/api/requests.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/expected.h"
#include "lib/api/body.h"
#include "core/json_record.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

namespace trov::topics {

namespace {

using api::read_body;

// Owns the client, so a Place can be moved but not copied, and the client lives as long as the
// request function's local variable.
struct Place {
  std::string project;
  std::unique_ptr<client::Client> client;
};

// Server and project come from one lookup, so the client always belongs to the project's own
// server.
client::Result<Place> place(const ctx::Ctx& ctx) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  return Place{sp.project, std::move(client)};
}

// The path of the whole collection; for a single topic the callers add "/" and topic_segment.
std::string topics_path(std::string_view project) {
  return fmt::format("/projects/{}/topics", client::encode_component(project));
}

// A topic as typed (an id, a prefix of one, or a name) as one path segment:
// a "/" in it, or a text of only dots, cannot reach another path.
std::string topic_segment(std::string_view topic) {
  // Percent-encoding normally leaves dots alone, so they are escaped by hand: ".." becomes
  // "%2E%2E". A text such as "v1.2" has other characters too and takes the loop below.
  if (!topic.empty() && topic.find_first_not_of('.') == std::string_view::npos) {
    std::string dots;
    for (size_t i = 0; i < topic.size(); ++i) dots += "%2E";
    return dots;
  }
  std::string out;
  // Slashes are replaced after encode_component, giving "a%2Fb" for "a/b". Replacing them first
  // would expose the new "%" to a second encoding, as "%252F".
  for (char c : client::encode_component(topic)) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

}  // namespace

// The project is returned with the topics because it was found from the context, and the caller
// did not name it.
client::Result<TopicList> list_topics(const ctx::Ctx& ctx) {
  Place p = TROV_TRY(place(ctx));
  auto r = TROV_TRY(p.client->get(topics_path(p.project)));
  return TopicList{p.project, TROV_TRY(read_body<std::vector<api::TopicInfo>>(r))};
}

client::Result<api::TopicInfo> get_topic(const ctx::Ctx& ctx, std::string_view topic) {
  Place p = TROV_TRY(place(ctx));
  auto r = TROV_TRY(p.client->get(topics_path(p.project) + "/" + topic_segment(topic)));
  return read_body<api::TopicInfo>(r);
}

client::Result<api::TopicInfo> create_topic(const ctx::Ctx& ctx, const api::NewTopic& body) {
  Place p = TROV_TRY(place(ctx));
  // A named variable, since send takes the body by address and it must outlive the call.
  json::Value b = json::to_value(body);
  auto r = TROV_TRY(p.client->send("POST", topics_path(p.project), &b));
  return read_body<api::TopicInfo>(r);
}

client::Result<api::TopicInfo> set_topic(const ctx::Ctx& ctx, std::string_view topic, const api::SetTopic& body) {
  Place p = TROV_TRY(place(ctx));
  json::Value b = json::to_value(body);
  auto r = TROV_TRY(p.client->send("PUT", topics_path(p.project) + "/" + topic_segment(topic), &b));
  return read_body<api::TopicInfo>(r);
}

}  // namespace trov::topics

namespace trov::automation {

namespace {

using api::read_body;

// --server, else the worktree's server, else the configured default.
bool blank(std::string_view s) {
  // Tab to carriage return covers the five ASCII control characters that count as white space. An
  // empty text is blank too, as all_of is true over an empty range.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Hands out a mutable reference to one function shared by the whole process, so a replacement
// stays in force for later uploads until something else is assigned.
RawRequest& raw_request() {
  static RawRequest r = [](client::Client& c, std::string_view method, std::string_view path, BytesView body,
                           std::string_view content_type) -> client::Result<client::Response> {
    return c.send_raw(method, path, body, content_type);
  };
  return r;
}

client::Result<api::ImageInfo> upload_image(const ctx::Ctx& ctx, const std::filesystem::path& file,
                                            std::string_view alt) {
  // A relative path is taken from the command's directory, ctx.dir, which need not be the
  // process's working directory; messages show the path as typed.
  std::filesystem::path full = file.is_absolute() ? file : ctx.dir / file;
  // Rounds up to whole MB, so a file one byte over the limit, 10485761 bytes, is reported as 11 MB
  // and not as 10.
  auto too_big = [&](uint64_t size) {
    return client::Error::user(fmt::format("{} is {} MB; the limit is 10 MB", file.string(), (size + 1048575) / 1048576),
                               "crop it or save it smaller");
  };
  // A file over the limit is refused by its size, before it is read into memory.
  std::error_code ec;
  // Exactly kImageLimit bytes is allowed. If the size cannot be had, ec is set and the code goes
  // on, leaving read_file to report the failure.
  if (auto size = std::filesystem::file_size(full, ec); !ec && size > kImageLimit) return std::unexpected(too_big(size));
  auto bytes = platform::read_file(full.string());
  if (!bytes)
    return std::unexpected(client::Error::user(fmt::format("cannot read {}: {}", file.string(), bytes.error().message()),
                                               "pass the path of a PNG, JPEG, GIF or WebP file"));
  // Measures what was really read, which covers a size query that failed and a file that grew
  // after it.
  if (bytes->size() > kImageLimit) return std::unexpected(too_big(bytes->size()));
  std::string alt_text = blank(alt) ? file.filename().string() : std::string(alt);
  // The client is made only now, so a bad path or an oversized file is reported ahead of any
  // server problem.
  auto client = TROV_TRY(ctx::client(ctx));
  auto r = TROV_TRY(raw_request()(*client, "POST", "/images?alt=" + client::encode_component(alt_text), *bytes,
                                  "application/octet-stream"));
  return read_body<api::ImageInfo>(r);
}

client::Result<api::ImageList> list_images(const ctx::Ctx& ctx, uint64_t limit) {
  auto client = TROV_TRY(ctx::client(ctx));
  auto r = TROV_TRY(client->get(fmt::format("/images?limit={}", limit)));
  return read_body<api::ImageList>(r);
}

// Hashes the details locally and compares twice. The record's own digest shows only that the
// answer agrees with itself; expected ties it to a digest the caller already holds, and nullopt
// skips that second comparison.
client::Result<void> check_details(const api::AttestationText& text, const std::optional<Hash>& expected) {
  Hash got = hash::sha256(std::string_view(text.details));
  if (got != text.details_sha256 || (expected && got != *expected))
    return std::unexpected(client::Error::user(
        fmt::format("the details of attestation {} do not match their SHA-256", text.id),
        "report this to the server's admin"));
  return {};
}

client::Result<api::AttestationText> attestation_text(client::Client& client, std::string_view project,
                                                      std::string_view changeset, int64_t attestation,
                                                      const std::optional<Hash>& expected) {
  auto r = TROV_TRY(
      client.get(fmt::format("{}/attestations/{}", client::changeset_path(project, changeset), attestation)));
  auto text = TROV_TRY(read_body<api::AttestationText>(r));
  TROV_TRY(check_details(text, expected));
  return text;
}

// Differs from attestation_text only in the path: project "demo", seq 12 and attestation 3 give
// /projects/demo/revisions/12/attestations/3.
client::Result<api::AttestationText> revision_attestation_text(client::Client& client, std::string_view project,
                                                               uint64_t seq, int64_t attestation,
                                                               const std::optional<Hash>& expected) {
  auto r = TROV_TRY(client.get(
      fmt::format("/projects/{}/revisions/{}/attestations/{}", client::encode_component(project), seq, attestation)));
  auto text = TROV_TRY(read_body<api::AttestationText>(r));
  TROV_TRY(check_details(text, expected));
  return text;
}

}  // namespace trov::automation
