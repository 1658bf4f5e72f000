#pragma once

// The blob delta worker and the git-import runner: each turn is a short list
// of database steps, supplied by the blob store and the git import as `Steps`:
//
//   blob deltas:  std::vector<Job> take_deltas(size_t n)
//                 expected<void, string> store_blob_as_delta(const Job&)
//                 std::vector<Delete> take_due_deletes(steady_clock::time_point cutoff)
//                 expected<void, string> delete_object_blob(const Delete&)
//                 std::string short_id(const Job& / const Delete&)
//   git imports:  expected<vector<string>, string> expired_bundle_leases()
//                 void spawn_bundle_import(const string& id)

#include <chrono>
#include <cstddef>

#include <fmt/format.h>

#include "server/http/log.h"

namespace trov::background {

inline constexpr size_t kDeltasPerTurn = 1000;
inline constexpr std::chrono::seconds kWholeCopyDelay{600};

// One turn of the blob delta worker (after its 2-second pause).
template <class Steps>
void blob_delta_turn(Steps& s, std::chrono::steady_clock::time_point now) {
  for (const auto& job : s.take_deltas(kDeltasPerTurn))
    if (auto r = s.store_blob_as_delta(job); !r)
      log::warn("trov_server::blobstore", fmt::format("storing blob {} as a delta: {}", s.short_id(job), r.error()));
  if (now.time_since_epoch() < kWholeCopyDelay) return;  // the clock cannot go back that far yet
  for (const auto& d : s.take_due_deletes(now - kWholeCopyDelay))
    if (auto r = s.delete_object_blob(d); !r)
      log::warn("trov_server::blobstore", fmt::format("deleting blob {}'s whole copy: {}", s.short_id(d), r.error()));
}

// One search of the git-import runner (after its 20-second pause).
template <class Steps>
void git_import_turn(Steps& s) {
  auto ids = s.expired_bundle_leases();
  if (!ids) {
    log::warn("trov_server::gitimport", fmt::format("looking for git imports to run: {}", ids.error()));
    return;
  }
  for (const auto& id : *ids) s.spawn_bundle_import(id);
}

}  // namespace trov::background
