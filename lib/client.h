#pragma once

// The calls the worktree operations make to a project's server, behind one
// small interface. The HTTP client (lib/http_client.h) implements it; a
// server it cannot reach gives the offline user error, so that local work
// goes on and waits for the next sync. Tests put a fake of their own in its
// place.
//
// Paths are under the server's /api/v1 and already percent-encoded where
// they carry user text (encode_component).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/object.h"
#include "core/uuid.h"
#include "api/bodies.h"
#include "api/changeset.h"
#include "api/content.h"
#include "api/mainline.h"
#include "lib/error.h"
#include "api/shared_records.h"

namespace trov::client {

// ---------------------------------------------------------------- answers

// The server's view of a changeset, as the API records it.
using ChangesetInfo = api::ChangesetInfo;

// The files of a mainline revision (limited to a view), the newest
// revision, and the changes between two revisions: the server's records.
using TreeListing = api::TreeListing;
using Tip = api::Tip;
using TreeDiff = api::TreeDiff;

// One mainline revision in the log: the API's record.
using LogEntry = api::LogEntry;

// A page of the log and the "x-total-count" the server sent with it.
struct LogPage {
  std::vector<LogEntry> entries;
  std::optional<uint64_t> total;
};

// One line of a file with the revision that last changed it: the API's record.
using BlameLine = api::BlameLine;

// One object as the server sends or receives it.
struct WireObject {
  ObjectKind kind = ObjectKind::Blob;
  Hash id;
  Bytes bytes;
};

// Takes the objects of one fetch reply.
using ObjectSink = std::function<Result<void>(std::vector<WireObject>&&)>;

// An object to upload, named by kind and id; its bytes are read only when
// its batch is made (see upload_missing_objects).
struct ObjectRef {
  ObjectKind kind = ObjectKind::Blob;
  Hash id;
};

// The body of a new changeset version: the API's record.
using SubmitChangeset = api::SubmitChangeset;

// A successful answer read as JSON, with its headers (names lower-case).
struct Response {
  uint16_t status = 200;
  json::Value body;
  std::map<std::string, std::string> headers;
  // The body's bytes as they came, so that a record read from them names
  // places in what the server sent; empty when the answer was made here.
  std::string bytes;
};

// A page of a changeset listing, with the total the server counts (its
// x-total-count) when it says.
struct ChangesetPage {
  std::vector<ChangesetInfo> rows;
  std::optional<uint64_t> total;
};

// The "x-total-count" header: decimal digits with an optional leading "+";
// anything else is none.
std::optional<uint64_t> total_count(const std::string* header);

// Ids per missing or fetch request, and the size of frames past which an
// upload batch is sent.
inline constexpr size_t kIdsPerRequest = 2000;
inline constexpr size_t kUploadBatchBytes = 33554432;

// ---------------------------------------------------------------- the interface

class Client {
 public:
  virtual ~Client() = default;

  // The server's URL, as the messages name it.
  virtual const std::string& server() const = 0;

  // GET of a path; the answer as JSON. Transport failures are the offline
  // user error, non-success statuses the server's error.
  virtual Result<Response> get(std::string_view path) = 0;
  // A request with an optional JSON body.
  virtual Result<Response> send(std::string_view method, std::string_view path, const json::Value* body) = 0;

  // GET /projects/{}/changesets/{} (the path as given).
  virtual Result<ChangesetInfo> get_changeset_info(std::string_view path) = 0;
  // GET of a changeset listing (/projects/{}/changesets?...). Of get by
  // default; a client that has the answer's bytes reads the rows straight
  // from them (a listing with changes can run to tens of megabytes).
  virtual Result<ChangesetPage> get_changesets(std::string_view path);
  // GET /projects/{}/tree?seq={}&view={}
  virtual Result<TreeListing> get_tree_listing(std::string_view path) = 0;
  // GET /projects/{}/diff?from={}&to={}&view={}
  virtual Result<TreeDiff> get_tree_diff(std::string_view path) = 0;
  // GET /projects/{}/tip
  virtual Result<Tip> tip(std::string_view project) = 0;
  // GET of a log path (/projects/{}/log?...).
  virtual Result<LogPage> log(std::string_view path) = 0;
  // GET of a blame path (/projects/{}/blame?...).
  virtual Result<std::vector<BlameLine>> blame(std::string_view path) = 0;

  // POST /projects/{}/objects/fetch: the objects the server has of these ids,
  // in requests of at most kIdsPerRequest ids. Each reply's objects, each
  // checked against its id, go to `take` before the next request is made,
  // so only one batch is held at a time; an error from `take` ends the fetch
  // (batches taken before it stay taken).
  virtual Result<void> fetch_objects(std::string_view project, const std::vector<Hash>& ids,
                                     const ObjectSink& take) = 0;
  // The ids of these the server lacks.
  virtual Result<std::vector<Hash>> missing_objects(std::string_view project, const std::vector<Hash>& ids) = 0;
  // Uploads objects.
  virtual Result<void> upload_objects(std::string_view project, const std::vector<WireObject>& objects) = 0;
  // PUT /projects/{}/changesets/{}: a new version; the server's record of it.
  virtual Result<ChangesetInfo> push_version(std::string_view project, const Uuid& id,
                                             const SubmitChangeset& body) = 0;
  // A request with a raw body (an image, a bundle part) and a JSON answer.
  // A client without a transport answers as an unreachable server.
  virtual Result<Response> send_raw(std::string_view method, std::string_view path, BytesView body,
                                    std::string_view content_type);
};

// ---------------------------------------------------------------- offline

// The user error of a server that cannot be reached: code "offline",
// "cannot reach {server}: {reason}".
UserError offline_error(std::string_view server, std::string_view reason);

// Why a client that cannot send requests fails: the reason in
// "cannot reach {server}: {reason}".
inline constexpr std::string_view NO_TRANSPORT = "no HTTP client in this build";

// Answers every call with offline_error(server, reason). The base of the
// tests' fakes, which answer the calls they need.
class OfflineClient : public Client {
 public:
  explicit OfflineClient(std::string server, std::string reason = std::string(NO_TRANSPORT));

  const std::string& server() const override { return server_; }
  Result<Response> get(std::string_view path) override;
  Result<Response> send(std::string_view method, std::string_view path, const json::Value* body) override;
  Result<ChangesetInfo> get_changeset_info(std::string_view path) override;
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

 private:
  Error fail() const;
  std::string server_;
  std::string reason_;
};

// ---------------------------------------------------------------- helpers

// Percent-encoding for a URL path or query: ASCII letters, digits and
// , - . / _ ~ stay; every other byte becomes %XX (upper-case hex).
std::string encode_component(std::string_view text);
// The same for text that is one path segment (a project name such as
// "org/app"): its "/" becomes %2F too.
std::string encode_segment(std::string_view text);

// "/projects/{project}/changesets/{id}", each part encoded: the path of one
// changeset on the server, by its whole id or a typed prefix.
std::string changeset_path(std::string_view project, std::string_view id);
std::string changeset_path(std::string_view project, const Uuid& id);

}  // namespace trov::client

namespace trov::error {

// The user error inside a client error (whatever context surrounds it).
const client::UserError* user_error(const client::Error& e);
// Its code, or "error" when it carries no user error.
std::string code(const client::Error& e);
// Whether it is the offline user error.
bool is_offline(const client::Error& e);
// Worth retrying: the offline error, an HTTP failure itself (not one wrapped
// in context), or the "http" error of a 502, 503 or 504.
bool is_transient(const client::Error& e);

}  // namespace trov::error
