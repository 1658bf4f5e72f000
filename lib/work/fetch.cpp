/*
 * Brings objects and changeset records from the server into reach of worktree operations. The
 * strict fetches ask the store what it lacks, request just that, store each batch as it arrives
 * and then check that nothing is still absent. The lenient one runs two such rounds without
 * reporting failures, the second built from what the first made readable. Changeset records are
 * returned to the caller rather than stored.
 */
#include "lib/work/fetch.h"

#include <fmt/format.h>

#include <set>

#include "core/change_encoding.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/json_record.h"
#include "api/changeset.h"
#include "lib/http_client.h"
#include "lib/local/store.h"

namespace trov::fetch {

namespace {

// A genesis object can only be checked against its id with its blob at hand,
// so the blobs that fetched genesis objects name and that neither the batch
// nor the store holds are fetched first and stored in the same batch.
client::Result<void> store_fetched(client::Client& client, const local::LocalStore& store, std::string_view project,
                                   std::vector<client::WireObject> objects) {
  // Ids already in hand. It keeps a blob of this batch from being requested again, and below it
  // keeps a second copy of an object from being appended.
  std::set<Hash> in_batch;
  for (const auto& o : objects) in_batch.insert(o.id);
  std::vector<Hash> blobs;
  for (const auto& o : objects) {
    // The kind test comes first because only change objects can be a genesis that names a blob.
    if (o.kind != ObjectKind::Change) continue;
    if (auto blob = encoding::parse_genesis(o.bytes); blob && !in_batch.contains(*blob)) blobs.push_back(*blob);
  }
  if (auto want = TROV_TRY(local::missing_objects(store, blobs)); !want.empty()) {
    TROV_TRY(client.fetch_objects(project, want, [&](std::vector<client::WireObject>&& more) -> client::Result<void> {
      for (auto& o : more)
        if (in_batch.insert(o.id).second) objects.push_back(std::move(o));
      return {};
    }));
  }
  std::vector<local::ObjectEntry> entries;
  entries.reserve(objects.size());
  // The bytes are moved out, so objects must not be read after this loop.
  for (auto& o : objects) entries.push_back(local::ObjectEntry{o.kind, o.id, std::move(o.bytes)});
  return local::insert_fetched_objects(store, entries);
}

// Hands each batch the client fetches to the store as it arrives.
client::ObjectSink store_each_batch(client::Client& client, const local::LocalStore& store, std::string_view project) {
  // The sink holds references to the client and store and a view of the project name, so it must
  // not outlive them. Its uses here end within the calling function.
  return [&client, &store, project](std::vector<client::WireObject>&& objects) {
    return store_fetched(client, store, project, std::move(objects));
  };
}

// The lacking ids in one fetch, each reply's batch stored before the next is
// asked for (so memory holds one batch, and what came stays when a later
// batch fails), then the check that none is left.
client::Result<void> fetch_lacking(client::Client& client, const local::LocalStore& store, std::string_view project,
                                   const std::vector<Hash>& want) {
  if (want.empty()) return {};
  // A failed batch ends the fetch with its error, before the check below runs.
  TROV_TRY(client.fetch_objects(project, want, store_each_batch(client, store, project)));
  // Asks the store rather than counting replies, so an object counts as delivered only once it is
  // really stored.
  auto still = TROV_TRY(local::missing_objects(store, want));
  if (!still.empty())
    return std::unexpected(client::Error::other(
        fmt::format("server did not return {} object(s), e.g. {}", still.size(), hash::short_hex(still.front()))));
  return {};
}

}  // namespace

client::Result<void> fetch_missing(client::Client& client, const local::LocalStore& store, std::string_view project,
                                   const std::vector<Hash>& ids) {
  auto want = TROV_TRY(local::missing_objects(store, ids));
  return fetch_lacking(client, store, project, want);
}

client::Result<void> fetch_listing_objects(client::Client& client, const local::LocalStore& store,
                                           std::string_view project, const std::vector<records::FileEntry>& files) {
  std::vector<Hash> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(f.file.blob);
  return fetch_missing(client, store, project, ids);
}

client::Result<void> fetch_diff_objects(client::Client& client, const local::LocalStore& store,
                                        std::string_view project, const std::vector<FileChange>& changes) {
  std::vector<Hash> ids;
  // A deletion has no new side and so names no blob to fetch.
  for (const auto& c : changes)
    if (c.new_) ids.push_back(c.new_->blob);
  return fetch_missing(client, store, project, ids);
}

std::vector<Hash> change_object_ids(const std::vector<FileChange>& changes) {
  std::vector<Hash> ids;
  for (const auto& c : changes) {
    for (const auto& side : c.file_refs()) {
      ids.push_back(side.blob);
      // The empty graph is recognised by its id alone, so it is never listed as an object to
      // fetch.
      if (side.graph && !graph::is_empty_graph_id(*side.graph)) ids.push_back(*side.graph);
    }
    ids.insert(ids.end(), c.ops.begin(), c.ops.end());
  }
  return ids;
}

void fetch_needed_objects(client::Client* client, const local::LocalStore& store, std::string_view project,
                          const std::vector<FileRef>& files, const std::vector<Hash>& changes) {
  // A null client means there is no one to ask; what the store already holds has to do.
  if (!client) return;
  std::vector<Hash> first;
  std::vector<Hash> graphs;
  for (const auto& f : files) {
    first.push_back(f.blob);
    if (f.graph && !graph::is_empty_graph_id(*f.graph)) {
      first.push_back(*f.graph);
      graphs.push_back(*f.graph);
    }
  }
  first.insert(first.end(), changes.begin(), changes.end());
  // A store error here skips the request just as an empty list does; the second round still runs
  // on whatever is present.
  if (auto want = local::missing_objects(store, first); want && !want->empty()) {
    (void)client->fetch_objects(project, *want, store_each_batch(*client, store, project));
  }

  // What the graphs and changes now at hand name in turn.
  std::vector<Hash> second;
  // Starts with the given changes and grows by those the graphs name, since each may be a genesis
  // whose blob is needed too.
  std::vector<Hash> to_read = changes;
  for (const auto& g : graphs) {
    auto raw = store.get_raw(g);
    if (!raw || !*raw) continue;
    // The delta form is tried first, and only bytes that do not parse as a delta are decoded as a
    // full graph. A delta needs its base as well as its changes; the base is fetched but not read
    // in turn.
    if (auto delta = encoding::parse_graph_delta(**raw); delta && *delta) {
      if (!graph::is_empty_graph_id((*delta)->base)) second.push_back((*delta)->base);
      for (const auto& c : (*delta)->changes) {
        second.push_back(c);
        to_read.push_back(c);
      }
    } else if (auto full = encoding::decode_graph(**raw)) {
      for (const auto& [c, deps] : full->changes) {
        // The zero id stands for no stored change, so it is neither fetched nor read.
        if (c.is_zero()) continue;
        second.push_back(c);
        to_read.push_back(c);
      }
    }
  }
  for (const auto& c : to_read) {
    // A change that the first round did not bring is skipped here, though its id is already in
    // second if a graph named it. Its genesis blob is then found by store_fetched when the change
    // arrives.
    auto raw = store.get_raw(c);
    if (!raw || !*raw) continue;
    if (auto blob = encoding::parse_genesis(**raw)) second.push_back(*blob);
  }
  if (auto want = local::missing_objects(store, second); want && !want->empty()) {
    (void)client->fetch_objects(project, *want, store_each_batch(*client, store, project));
  }
}

// ---------------------------------------------------------------- changesets in batches

namespace {

// Serves both as the number of ids in one request and as the page limit, so a batch normally fits
// on one page.
constexpr size_t kPage = 50;

}  // namespace

client::Result<std::vector<client::ChangesetInfo>> fetch_changesets(client::Client& client, std::string_view project,
                                                                    const std::vector<Uuid>& ids) {
  std::vector<client::ChangesetInfo> out;
  // With 120 ids this makes three batches, of 50, 50 and 20. No ids means no request and an empty
  // result.
  for (size_t at = 0; at < ids.size(); at += kPage) {
    std::string joined;
    for (size_t i = at; i < std::min(ids.size(), at + kPage); ++i) {
      if (!joined.empty()) joined += ',';
      joined += ids[i].to_string();
    }
    std::string batch = fmt::format("/projects/{}/changesets?changes=true&limit={}&ids={}",
                                    client::encode_component(project), kPage, client::encode_component(joined));
    // Pages while the total the server counts is not reached; an answer
    // without a count is the only page.
    for (uint64_t page = 1;; ++page) {
      auto got = TROV_TRY(client.get_changesets(page == 1 ? batch : fmt::format("{}&page={}", batch, page)));
      const bool empty = got.rows.empty();
      for (auto& r : got.rows) out.push_back(std::move(r));
      // With a total of 50 the first page ends the batch, as 1 * 50 >= 50; with 60 a second page
      // is asked for. An empty page also ends it, so a total that is never reached cannot loop
      // forever.
      if (!got.total || page * kPage >= *got.total || empty) break;
    }
  }
  return out;
}

}  // namespace trov::fetch
