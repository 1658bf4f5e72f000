/*
 * Provides the shared parts of blob storage: range reads and full listings built on a store's own
 * get and list_page, an in-memory store, the process-wide current store, object keys, and queues
 * of delta and delete jobs. The memory store, the current store and the two queues each have their
 * own mutex, held for the length of one call, so no call here holds two of them.
 */
#include "server/blobstore/blob_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace trov::blobstore {

CoreResult<Bytes> BlobStore::get_range(const std::string& key, uint64_t offset, uint64_t length) {
  // Fetches the whole blob and then cuts the range out, so even a small range costs a full read.
  Bytes all = TROV_TRY(get(key));
  // Subtracting avoids the overflow that offset + length could hit. With 10 bytes, offset 8 and
  // length 3, 3 > 10 - 8 refuses the range.
  if (offset > all.size() || length > all.size() - offset)
    return std::unexpected(
        CoreError::store(fmt::format("{}: bytes {}..{} of {}", key, offset, offset + length, all.size())));
  return all.substr(size_t(offset), size_t(length));
}

CoreResult<std::vector<std::string>> BlobStore::list(const std::string& prefix,
                                                     const std::optional<std::string>& after) {
  std::vector<std::string> out;
  std::optional<std::string> cursor = after;
  while (true) {
    auto page = TROV_TRY(list_page(prefix, cursor));
    // Must agree with the page size of list_page: a smaller page there would end the listing
    // early. With exactly 2000 keys, a third, empty page ends the loop.
    bool full = page.size() >= 1000;
    for (auto& k : page) out.push_back(std::move(k));
    if (!full) return out;
    // The next page starts strictly after this key, so list_page has to return keys in order.
    cursor = out.back();
  }
}

CoreResult<void> MemoryBlobStore::put(const std::string& key, BytesView bytes) {
  std::lock_guard g(mu_);
  values_[key] = Bytes(bytes);
  return {};
}

CoreResult<Bytes> MemoryBlobStore::get(const std::string& key) {
  std::lock_guard g(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::unexpected(CoreError::store(fmt::format("no blob {}", key)));
  return it->second;
}

CoreResult<void> MemoryBlobStore::remove(const std::string& key) {
  std::lock_guard g(mu_);
  // Removing a key that does not exist also succeeds.
  values_.erase(key);
  return {};
}

CoreResult<bool> MemoryBlobStore::create(const std::string& key, BytesView bytes) {
  std::lock_guard g(mu_);
  // An existing value is left as it is, and the result is then false.
  return values_.try_emplace(key, bytes).second;
}

CoreResult<std::vector<std::string>> MemoryBlobStore::list_page(const std::string& prefix,
                                                                const std::optional<std::string>& after) {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  // upper_bound leaves out the cursor key itself. A cursor that sorts before the prefix is
  // ignored, as the scan stops at the first key without the prefix.
  auto it = after && *after >= prefix ? values_.upper_bound(*after) : values_.lower_bound(prefix);
  for (; it != values_.end() && it->first.starts_with(prefix) && out.size() < 1000; ++it) out.push_back(it->first);
  return out;
}

size_t MemoryBlobStore::size() const {
  std::lock_guard g(mu_);
  return values_.size();
}

bool MemoryBlobStore::contains(const std::string& key) const {
  std::lock_guard g(mu_);
  return values_.contains(key);
}

namespace {
std::mutex g_mu;
std::shared_ptr<BlobStore> g_store;
}  // namespace

CoreResult<void> install(std::shared_ptr<BlobStore> store) {
  std::lock_guard g(g_mu);
  // The first store stays for the life of the process; a second install fails and changes nothing.
  if (g_store) return std::unexpected(CoreError::store("a blob store is already configured"));
  g_store = std::move(store);
  return {};
}

// Null until install has succeeded.
std::shared_ptr<BlobStore> current() {
  std::lock_guard g(g_mu);
  return g_store;
}

std::string object_key(int64_t project_id, const Hash& id) {
  // For project 7 and a hash starting with "ab", the key is "7/ab/" followed by the full hex.
  std::string hex = hash::to_hex(id);
  return fmt::format("{}/{}/{}", project_id, hex.substr(0, 2), hex);
}

}  // namespace trov::blobstore

namespace trov::blobstore {

namespace {
std::mutex g_delta_mu;
std::deque<DeltaJob> g_deltas;
std::mutex g_delete_mu;
struct PendingDelete {
  int64_t project_id;
  Hash hash;
  std::chrono::steady_clock::time_point at;
};
std::deque<PendingDelete> g_deletes;
}  // namespace

void queue_delta(int64_t project_id, const Hash& hash, const Hash& base) {
  std::lock_guard g(g_delta_mu);
  // At 100000 waiting jobs a new one is dropped without notice to the caller.
  if (g_deltas.size() >= 100000) return;
  DeltaJob job{hash, base, project_id};
  for (const auto& j : g_deltas)
    if (j == job) return;
  g_deltas.push_back(job);
}

std::vector<DeltaJob> take_delta_jobs(size_t max) {
  std::lock_guard g(g_delta_mu);
  // Takes the oldest jobs first, and fewer than max when the queue is shorter. Once taken, a job
  // no longer counts as a duplicate and can be queued again.
  size_t n = std::min(max, g_deltas.size());
  std::vector<DeltaJob> out(g_deltas.begin(), g_deltas.begin() + long(n));
  g_deltas.erase(g_deltas.begin(), g_deltas.begin() + long(n));
  return out;
}

void queue_blob_delete(int64_t project_id, const Hash& hash) {
  std::lock_guard g(g_delete_mu);
  // Unlike queue_delta, this keeps duplicates and has no size limit. The steady clock makes the
  // stamp immune to changes of the system time.
  g_deletes.push_back({project_id, hash, std::chrono::steady_clock::now()});
}

}  // namespace trov::blobstore
