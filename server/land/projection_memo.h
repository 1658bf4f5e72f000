#pragma once

// The process-wide memo of projections computed for connections that must
// not write: the same stale row, projected again on another connection or in
// a later request, is served from here instead of being merged again.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/uuid.h"
#include "server/land/projection.h"

namespace trov::projection {

struct MemoKey {
  Uuid id;
  int64_t base_seq = 0;
  uint32_t version = 0;
  int64_t stale_seq = 0;
  bool operator==(const MemoKey&) const = default;
};

// One lock, held only to look up or to create, empty and insert. The map is
// made on the first insert with a hash keyed by random bytes (changeset ids
// are chosen by clients), and emptied whole when an insert finds it at
// EMPTY_AT entries or more.
class Memo {
 public:
  static constexpr size_t EMPTY_AT = 4096;

  std::shared_ptr<const Projection> find(const MemoKey& key) const;
  void insert(const MemoKey& key, std::shared_ptr<const Projection> p);
  size_t size() const;

 private:
  struct KeyHash {
    std::array<uint64_t, 2> k{};
    size_t operator()(const MemoKey& key) const noexcept;
  };
  using Map = std::unordered_map<MemoKey, std::shared_ptr<const Projection>, KeyHash>;
  mutable std::mutex mu_;
  std::optional<Map> map_;
};

// The memo shared by every thread of the process.
Memo& memo();

}  // namespace trov::projection
