#pragma once

// The client of one server over HTTP: every API path goes under
// "{server}/api/v1" with the standard headers, every answer through one gate
// (check_response) that turns a missing answer into the offline error and an
// error status into the server's error or the "http" error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/expected.h"
#include "core/json_record.h"
#include "api/import_bodies.h"
#include "api/read.h"
#include "lib/client.h"
#include "lib/transport.h"

namespace trov::client {

// The body of the missing and fetch requests, and the missing answer.
using HashList = api::HashList;

// "trov/{version}".
std::string user_agent();

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(uint16_t status);

// The gate of every answer: no answer is the offline error ("cannot reach
// {server}: {cause}"); 2xx is handed back unread; any other status is the
// server's error body as a user error, else the "http" error ("server
// returned {status}", an excerpt of a text body, and for 502-504 " (the
// server may be restarting or overloaded)"). Keeps the first usable
// `trov-update-hint` of the process.
Result<transport::Response> check_response(std::string_view server,
                                      std::expected<transport::Response, transport::TransportError> outcome);

// A success body read as T; an undecodable one is an Http error.
Result<json::Value> decode_json(std::string_view body);

// A body decoded as T; one that is not valid JSON for T is an Http error.
template <class T>
Result<T> decode_body(std::string_view body) {
  auto v = api::read_client<T>(body);
  if (!v) return std::unexpected(Error::http("error decoding response body: " + v.error().display()));
  return std::move(*v);
}

class HttpClient : public Client {
 public:
  // The connect time-out is 10 s, the request time-out 300 s. For an
  // address beginning "https://": TLS 1.3 and the trusted roots plus the
  // certificates of `ca_cert` ("reading {}" when it cannot be read);
  // otherwise `ca_cert` is never read.
  static Result<std::unique_ptr<HttpClient>> make(std::string server, std::optional<std::string> token,
                                                  std::string persona,
                                                  std::optional<std::filesystem::path> ca_cert);

  // A request to "{server}/api/v1{path}" with `trov-object-encoding`,
  // `trov-version` and, with a token, `Authorization` and `trov-persona`.
  transport::Request request(std::string_view method, std::string_view path) const;
  // Sends and passes the outcome through the gate.
  Result<transport::Response> send_checked(const transport::Request& request);
  // A request with a JSON body (or none) and a JSON answer.
  Result<Response> exchange(std::string_view method, std::string_view path, const json::Value* body);

  // GET of a path, its answer read as T.
  template <class T>
  Result<T> get_json(std::string_view path) {
    transport::Response r = TROV_TRY(send_checked(request("GET", path)));
    return decode_body<T>(r.body);
  }
  // A request with the record as its JSON body, its answer read as T.
  template <class T, class B>
  Result<T> send_json(std::string_view method, std::string_view path, const B& body) {
    transport::Request r = request(method, path);
    r.headers.push_back({"content-type", "application/json"});
    std::string text = json::to_json(body);
    r.body = text;
    transport::Response resp = TROV_TRY(send_checked(r));
    return decode_body<T>(resp.body);
  }

  const std::string& server() const override { return server_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::string& persona() const { return persona_; }

  Result<Response> get(std::string_view path) override;
  Result<Response> send(std::string_view method, std::string_view path, const json::Value* body) override;
  Result<ChangesetInfo> get_changeset_info(std::string_view path) override;
  Result<ChangesetPage> get_changesets(std::string_view path) override;
  Result<TreeListing> get_tree_listing(std::string_view path) override;
  Result<TreeDiff> get_tree_diff(std::string_view path) override;
  Result<Tip> tip(std::string_view project) override;
  Result<LogPage> log(std::string_view path) override;
  Result<std::vector<BlameLine>> blame(std::string_view path) override;
  Result<void> fetch_objects(std::string_view project, const std::vector<Hash>& ids, const ObjectSink& take) override;
  Result<std::vector<Hash>> missing_objects(std::string_view project, const std::vector<Hash>& ids) override;
  Result<void> upload_objects(std::string_view project, const std::vector<WireObject>& objects) override;
  Result<ChangesetInfo> push_version(std::string_view project, const Uuid& id,
                                     const SubmitChangeset& body) override;
  Result<Response> send_raw(std::string_view method, std::string_view path, BytesView body,
                            std::string_view content_type) override;

  // One upload request of frames, zstd-compressed.
  Result<void> upload_batch(std::string_view project, BytesView frames);
  // One upload request of a body already compressed.
  Result<void> send_upload(std::string_view project, BytesView body);

 private:
  HttpClient(std::string server, std::optional<std::string> token, std::string persona, transport::Transport transport);
  std::string server_;
  std::optional<std::string> token_;
  std::string persona_;
  transport::Transport transport_;
};

// Per-request limits of the long requests.
inline constexpr std::chrono::seconds kEventStreamTimeout{31536000};
inline constexpr std::chrono::seconds kDownloadTimeout{86400};

// GET /projects/{project}/export written to `write` as it arrives;
// `progress` gets (bytes so far, total when the answer announced one)
// after each piece. The number of bytes written.
Result<uint64_t> download(HttpClient& c, std::string_view project, const std::function<bool(std::string_view)>& write,
                          const std::function<void(uint64_t, std::optional<uint64_t>)>& progress);

// GET /projects/{project}/events/stream (after the given event id), each
// piece of the stream handed to `on_data` until it returns false or the
// server ends the stream.
Result<void> event_stream(HttpClient& c, std::string_view project, std::optional<int64_t> after,
                          const std::function<bool(std::string_view)>& on_data);


// Asks which of the objects the server lacks and uploads exactly those;
// the number sent.
Result<uint64_t> upload_missing_objects(Client& client, std::string_view project,
                                        const std::vector<WireObject>& objects);

// The bytes of objects[i] of an upload, read when its batch is made; none
// when the object is not to be sent after all (it is then not counted).
using ObjectReader = std::function<Result<std::optional<Bytes>>(size_t i)>;
// The same for objects read as they are sent: after the missing exchange
// over every id, the missing objects are read one at a time into batches,
// each sent once its frames pass kUploadBatchBytes, so that no more than one
// batch is held at a time however large the list.
Result<uint64_t> upload_missing_objects(Client& client, std::string_view project, std::span<const ObjectRef> objects,
                                        const ObjectReader& read);

}  // namespace trov::client
