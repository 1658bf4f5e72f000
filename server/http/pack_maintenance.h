#pragma once

// The pack maintenance worker: for every project in turn, fold loose rows into
// packs, merge small packs, then delete the packs earlier repacks retired. The
// worker owns the schedule and the order; the steps belong to the pack store,
// which supplies them as a `Steps` type:
//
//   expected<bool, string>            packs_on()
//   bool                              blob_store_mode()
//   expected<vector<int64_t>, string> project_ids()                  // ascending
//   expected<optional<Rows>, string>  collect_loose_rows(project, budget)
//   expected<optional<Pack>, string>  write_pack_from_rows(project, rows)   // no connection held
//   expected<uint64_t, string>        record_folded_rows(pack)
//   expected<uint64_t, string>        fold_project_locked(project, budget)  // 0 when the lock is not granted
//   expected<optional<uint64_t>, string> claim_repack(project)       // the byte budget, or none
//   expected<optional<Merge>, string> merge_packs(project, budget)   // no connection held
//   expected<void, string>            replace_pack_stats(merge)
//   expected<void, string>            release_claim(project)         // DELETE FROM pack_repacks ...
//   expected<uint64_t, string>        repack_project_locked(project, budget, max)  // read committed, lock, up to max, release
//   expected<uint64_t, string>        delete_retired_packs()

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/http/log.h"
#include "server/sql/worker_ops.h"
#include "server/store/pack_store.h"

namespace trov::packs {

inline constexpr uint64_t kFoldBudget = FOLD_BUDGET;  // 32 MiB of row data per fold pass
inline constexpr int kMaxMerges = 8;

struct Totals {
  uint64_t folded = 0;
  uint64_t repacks = 0;
  uint64_t deleted = 0;
};

// A whole number of seconds from the environment, read by the pack store's
// rule (parse_seconds): an optional "+", then digits that fit in 64 bits;
// anything else (or unset) gives the default.
uint64_t env_seconds(const char* name, uint64_t fallback);

template <class Steps>
std::expected<Totals, std::string> maintain_cycle(Steps& s) {
  Totals t;
  auto projects = s.project_ids();
  if (!projects) return std::unexpected(projects.error());
  bool blobs = s.blob_store_mode();
  for (int64_t project : *projects) {
    if (blobs) {
      for (;;) {
        auto rows = s.collect_loose_rows(project, kFoldBudget);
        if (!rows) return std::unexpected(rows.error());
        if (!*rows) break;
        auto pack = s.write_pack_from_rows(project, **rows);
        if (!pack) return std::unexpected(pack.error());
        if (!*pack) break;
        auto n = s.record_folded_rows(**pack);
        if (!n) return std::unexpected(n.error());
        t.folded += *n;
      }
    } else {
      for (;;) {
        auto n = s.fold_project_locked(project, kFoldBudget);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        t.folded += *n;
      }
    }
    auto budget = s.claim_repack(project);
    if (!budget) return std::unexpected(budget.error());
    if (!*budget) continue;
    if (blobs) {
      uint64_t merges = 0;
      for (int i = 0; i < kMaxMerges; ++i) {
        auto merge = s.merge_packs(project, **budget);
        if (!merge) return std::unexpected(merge.error());
        if (!*merge) break;
        if (auto r = s.replace_pack_stats(**merge); !r) return std::unexpected(r.error());
        merges += 1;
      }
      if (auto r = s.release_claim(project); !r) return std::unexpected(r.error());
      t.repacks += merges;
    } else {
      auto n = s.repack_project_locked(project, **budget, kMaxMerges);
      if (!n) return std::unexpected(n.error());
      t.repacks += *n;
    }
  }
  auto deleted = s.delete_retired_packs();
  if (!deleted) return std::unexpected(deleted.error());
  t.deleted = *deleted;
  return t;
}

// The worker: ends at once when packs are off; else waits
// TROV_PACK_MAINTAIN_DELAY, then runs a cycle every TROV_PACK_MAINTAIN_EVERY
// seconds until `stop`. `wait` sleeps (returning early when stopped).
template <class Steps>
void maintain(Steps& s, const std::atomic<bool>& stop, const std::function<void(std::chrono::seconds)>& wait) {
  auto on = s.packs_on();
  if (!on || !*on) return;
  wait(std::chrono::seconds(env_seconds("TROV_PACK_MAINTAIN_DELAY", 600)));
  while (!stop) {
    auto r = maintain_cycle(s);
    if (r && (r->folded || r->repacks || r->deleted))
      log::write(log::Level::info, "trov_server::packs", "packs maintained",
                 {{"folded", std::to_string(r->folded), true},
                  {"repacks", std::to_string(r->repacks), true},
                  {"deleted", std::to_string(r->deleted), true}});
    if (!r) log::warn("trov_server::packs", fmt::format("maintaining packs: {}", r.error()));
    if (stop) break;
    wait(std::chrono::seconds(env_seconds("TROV_PACK_MAINTAIN_EVERY", 60)));
  }
}

}  // namespace trov::packs
