#pragma once

// The blob-store interface: keys to byte values, kept outside the database
// (a directory, S3 or DynamoDB). The server installs at most one store for
// the whole process; the object, pack and record stores put file contents
// and packs into it when one is installed. Every operation may be called
// from several threads at once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov::blobstore {

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual CoreResult<void> put(const std::string& key, BytesView bytes) = 0;
  // A missing key is an error.
  virtual CoreResult<Bytes> get(const std::string& key) = 0;
  // Exactly `length` bytes at `offset`; a value too short is an error.
  virtual CoreResult<Bytes> get_range(const std::string& key, uint64_t offset, uint64_t length);
  // Deleting a key that does not exist succeeds.
  virtual CoreResult<void> remove(const std::string& key) = 0;
  virtual std::string describe() const = 0;
  // Writes only when the key is absent: true when this call stored the bytes.
  virtual CoreResult<bool> create(const std::string& key, BytesView bytes) = 0;
  // At most 1000 keys under the prefix after `after`, ascending bytewise.
  virtual CoreResult<std::vector<std::string>> list_page(const std::string& prefix,
                                                         const std::optional<std::string>& after) = 0;
  // Every key under the prefix after `after`, ascending.
  virtual CoreResult<std::vector<std::string>> list(const std::string& prefix, const std::optional<std::string>& after);
};

// A store in memory, for tests and benchmarks.
class MemoryBlobStore final : public BlobStore {
 public:
  CoreResult<void> put(const std::string& key, BytesView bytes) override;
  CoreResult<Bytes> get(const std::string& key) override;
  CoreResult<void> remove(const std::string& key) override;
  std::string describe() const override { return "memory"; }
  CoreResult<bool> create(const std::string& key, BytesView bytes) override;
  CoreResult<std::vector<std::string>> list_page(const std::string& prefix,
                                                 const std::optional<std::string>& after) override;
  size_t size() const;
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Bytes> values_;
};

// The process-wide store: set once, never replaced. A second install fails
// with "a blob store is already configured".
CoreResult<void> install(std::shared_ptr<BlobStore> store);
std::shared_ptr<BlobStore> current();

// "{project}/{first two hex digits}/{64 hex digits}".
std::string object_key(int64_t project_id, const Hash& id);

}  // namespace trov::blobstore

namespace trov::blobstore {

// Deferred blob work, drained by the blob worker: blobs to store as deltas
// (at most 100,000 distinct jobs; more are dropped) and whole copies to
// delete once their rows no longer need them.
struct DeltaJob {
  Hash hash;
  Hash base;
  int64_t project_id = 0;
  bool operator==(const DeltaJob&) const = default;
};
void queue_delta(int64_t project_id, const Hash& hash, const Hash& base);
std::vector<DeltaJob> take_delta_jobs(size_t max);
void queue_blob_delete(int64_t project_id, const Hash& hash);

}  // namespace trov::blobstore
