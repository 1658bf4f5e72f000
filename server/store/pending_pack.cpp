/*
 * Collects new items in memory, builds them into one pack and announces it in the project's pack
 * list; also merges small packs and deletes the ones they replaced. New and merged packs both go
 * through publish_pack, which stores a pack's files before its list entry, so that an announced
 * pack can be read. merge_small_packs queues its inputs in the store's retired list, from which
 * delete_retired_pack takes them once the grace period is over.
 */
#include "server/store/pending_pack.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "server/store/errors.h"

namespace trov::packs {

// The first item added under an id wins: a repeat returns false and leaves the stored data and the
// byte total alone. ids keeps the order of adding, which build_pending hands on to the builder.
bool PendingPack::add(const Hash& id, uint8_t kind, Bytes data) {
  if (items.contains(id)) return false;
  bytes += data.size();
  items.emplace(id, PendingItem{kind, std::move(data)});
  ids.push_back(id);
  return true;
}

void PendingPack::add_hint(const Hash& id, const Hash& base) {
  if (id == base) return;
  pack::DeltaHint h{id, base};
  if (std::find(hints.begin(), hints.end(), h) == hints.end()) hints.push_back(h);
}

const PendingItem* PendingPack::find(const Hash& id) const {
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

CoreResult<pack::BuiltPack> build_pending(const PackStore& s, const PendingPack& p) {
  // Deltas are allowed only from first_maintenance on; with the default delay of 600 seconds, a
  // store opened at 12:00 builds packs without them until 12:10.
  bool deltas = std::chrono::system_clock::now() >= s.first_maintenance;
  std::vector<pack::PackObject> objects;
  objects.reserve(p.ids.size());
  for (const Hash& id : p.ids) objects.push_back({id, p.items.at(id).kind});
  return pack::build(objects, p.hints, deltas,
                     [&](size_t i) -> CoreResult<Bytes> { return p.items.at(objects[i].id).bytes; });
}

// An empty result means that nothing was pending or that no copy was wanted, so it does not tell
// whether a pack was published. The pending items themselves are not cleared here.
CoreResult<std::optional<pack::BuiltPack>> flush_pending(const PackStore& s, PackTables* db, int64_t project,
                                                         const PendingPack& p, bool want_copy) {
  if (p.empty()) return std::optional<pack::BuiltPack>();
  s.count(OBJECTS_WRITTEN, p.ids.size());
  pack::BuiltPack built = TROV_TRY(build_pending(s, p));
  if (db) TROV_TRY(db->insert_pack_stats(project, built.name, built.object_count, built.pack_length()));
  // The returned bool can be ignored: false is given only when packs are to be replaced, and here
  // there are none.
  TROV_TRY(publish_pack(s, db, project, built, {}));
  if (want_copy) return std::optional<pack::BuiltPack>(std::move(built));
  return std::optional<pack::BuiltPack>();
}

namespace {

// A name missing from the index counts as not live. The answer comes from memory, so the list has
// to be refreshed first.
bool inputs_live(const PackStore& s, int64_t project, const std::vector<std::string>& replaced) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  for (const auto& name : replaced) {
    auto it = pp->names.find(name);
    if (it == pp->names.end() || pp->packs[it->second].retired) return false;
  }
  return true;
}

bool known(const PackStore& s, int64_t project, const std::string& name) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  return pp->names.contains(name);
}

}  // namespace

CoreResult<bool> publish_pack(const PackStore& s, PackTables* db, int64_t project, const pack::BuiltPack& built,
                              const std::vector<std::string>& replaced) {
  s.count(PACKS_WRITTEN);
  s.count(BYTES_WRITTEN, built.pack_length());
  Bytes entry = pack::encode_list_entry(replaced, built.sidx);
  if (s.blob_store) {
    auto& bs = *s.blob_store;
    std::optional<CoreResult<void>> r_pack, r_idx;
    {
      auto put = [&](std::optional<CoreResult<void>>& out, const char* ext, const Bytes& bytes) {
        try {
          out = bs.put(pack::pack_file_key(project, built.name, ext), bytes);
        } catch (...) {
          out = std::unexpected(CoreError::store("pack writer panicked"));
        }
      };
      // The pack is written on a second thread while this one writes the index; leaving the scope
      // joins it, so both results are set when read. An exception escaping that thread would end
      // the process, hence the catch in put.
      std::jthread a([&] { put(r_pack, "pack", built.pack); });
      put(r_idx, "idx", built.idx);
    }
    if (!*r_pack) return std::unexpected(r_pack->error());
    if (!*r_idx) return std::unexpected(r_idx->error());
    TROV_TRY(refresh_pack_list(s, db, project));
    // Another node may take the same list number first. If 8 is next here but already taken,
    // create gives false, the refresh applies entry 8, and the next round tries 9. The inputs are
    // checked again each round because the entry just applied may be a repack of the same packs.
    while (true) {
      if (!replaced.empty() && !inputs_live(s, project, replaced)) {
        // A listed pack of this name needs the files just written, so they are removed only when
        // the name is not in the list.
        if (known(s, project, built.name)) return false;
        TROV_TRY(bs.remove(pack::pack_file_key(project, built.name, "pack")));
        TROV_TRY(bs.remove(pack::pack_file_key(project, built.name, "idx")));
        return false;
      }
      uint64_t n;
      {
        auto pp = project_packs(s, project);
        std::shared_lock g(pp->lock);
        // List numbers start at 1, but next is still 0 for a project with no entry applied.
        n = std::max<uint64_t>(pp->next, 1);
      }
      if (TROV_TRY(bs.create(pack::pack_list_key(project, n), entry))) return true;
      TROV_TRY(refresh_pack_list(s, db, project));
    }
  }
  if (!db) return std::unexpected(CoreError::store("packs in the database, but no connection"));
  TROV_TRY(db->insert_pack_files(project, built.name, built.pack, built.idx));
  // An insert that meets a taken number gives false, and the number is then read afresh.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = TROV_TRY(db->next_list_number(project));
    if (TROV_TRY(db->insert_list_entry(project, n, entry))) return true;
  }
  return std::unexpected(CoreError::store(fmt::format("no free pack number for project {} after 100 tries", project)));
}

CoreResult<void> republish_journal_pack(const PackStore& s, PackTables& db, int64_t project,
                                        const pack::BuiltPack& built) {
  TROV_TRY(db.insert_pack_stats(project, built.name, built.object_count, built.pack_length()));
  TROV_TRY(publish_pack(s, &db, project, built, {}));
  return {};
}

// ---- repacking ----

size_t choose_merge(const std::vector<uint64_t>& s, uint64_t budget) {
  // Expects lengths in ascending order and returns how many of the smallest packs to merge. The
  // scan from the top finds the largest pack less than twice its smaller neighbour; the merge
  // starts with everything up to it, then takes in further packs while they are less than twice
  // the running total. For 10, 12, 30, 200 and an ample budget, 12 < 20 selects two, the total 22
  // takes in 30, and 200 is not below 104, so the result is 3. With a budget of 40 it is 2.
  const size_t n = s.size();
  size_t i = 0;
  for (size_t k = n; k >= 2; --k) {
    if (s[k - 1] < 2 * s[k - 2]) {
      i = k;
      break;
    }
  }
  if (i == 0) return 0;
  uint64_t total = 0;
  size_t taken = 0;
  while (taken < i) {
    if (total + s[taken] > budget) return taken;
    total += s[taken++];
  }
  while (taken < n && s[taken] < 2 * total && total + s[taken] <= budget) total += s[taken++];
  return taken;
}

CoreResult<std::optional<RepackResult>> merge_small_packs(const PackStore& s, PackTables* db, int64_t project,
                                                          uint64_t budget) {
  TROV_TRY(refresh_pack_list(s, db, project));
  auto pp = project_packs(s, project);
  struct Live {
    uint32_t number;
    uint64_t length;
    std::string name;
  };
  std::vector<Live> live;
  {
    std::shared_lock g(pp->lock);
    for (uint32_t k = 0; k < pp->packs.size(); ++k)
      if (!pp->packs[k].retired) live.push_back({k, pp->packs[k].length, pp->packs[k].name});
  }
  // choose_merge relies on this order, and the chosen packs are then simply the first u.
  std::stable_sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.length < b.length; });
  std::vector<uint64_t> lengths;
  for (const auto& l : live) lengths.push_back(l.length);
  size_t u = choose_merge(lengths, budget);
  if (u < 2) return std::optional<RepackResult>();
  live.resize(u);

  // Nearly every entry of these packs is about to be read, so whole copies are brought to disk
  // first.
  if (s.blob_store)
    for (const auto& l : live) TROV_TRY(ensure_cached(s, project, l.name, l.length));

  std::unordered_set<uint32_t> chosen;
  for (const auto& l : live) chosen.insert(l.number);
  struct Item {
    Hash id;
    PackLocation loc;
  };
  std::vector<Item> items;
  {
    std::shared_lock g(pp->lock);
    // The index has one place per id, so an item stored in several packs is merged once, or left
    // out if its indexed place is in a pack not chosen.
    for (const auto& [id, loc] : pp->index)
      if (chosen.contains(loc.pack)) items.push_back({id, loc});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.loc.pack != b.loc.pack ? a.loc.pack < b.loc.pack : a.loc.offset < b.loc.offset;
  });
  std::map<std::pair<uint32_t, uint64_t>, Hash> by_place;
  for (const auto& it : items) by_place.emplace(std::pair{it.loc.pack, it.loc.offset}, it.id);

  std::vector<pack::DeltaHint> hints;
  std::vector<pack::PackObject> inputs;
  std::vector<PackLocation> input_locs;
  for (const auto& it : items) {
    pack::PackEntry raw = TROV_TRY(read_raw_entry(s, db, project, it.loc.pack, it.loc.offset, it.loc.size));
    // A delta names its base by the distance back in the same pack: an entry at 900 with distance
    // 300 has its base at 600. The comparison keeps the unsigned subtraction from wrapping. The
    // old pairing becomes a hint for the new pack.
    if (raw.is_delta && raw.distance <= it.loc.offset) {
      auto base = by_place.find({it.loc.pack, it.loc.offset - raw.distance});
      if (base != by_place.end()) hints.push_back({it.id, base->second});
    }
    // Hints items are dissolved into the common hint list and not copied as objects.
    if (it.loc.kind == pack::KIND_HINTS) {
      Bytes content = TROV_TRY(read_entry(s, db, project, it.loc.pack, it.loc.offset, it.loc.size));
      auto pairs = TROV_TRY(pack::parse_hints(content));
      hints.insert(hints.end(), pairs.begin(), pairs.end());
      continue;
    }
    inputs.push_back({it.id, it.loc.kind});
    input_locs.push_back(it.loc);
  }
  // inputs and input_locs are filled in step, so i picks the id and its old place together.
  pack::BuiltPack built = TROV_TRY(pack::build(inputs, hints, true, [&](size_t i) -> CoreResult<Bytes> {
    return read_object_at(s, db, project, inputs[i].id, input_locs[i]);
  }));
  std::vector<std::string> replaced;
  for (const auto& l : live) replaced.push_back(l.name);
  if (!TROV_TRY(publish_pack(s, db, project, built, replaced))) return std::optional<RepackResult>();
  TROV_TRY(refresh_pack_list(s, db, project));
  {
    // The inputs are queued only after the new pack is announced; until then they are the copies
    // that readers depend on.
    std::lock_guard g(s.retired_mu);
    auto now = std::chrono::steady_clock::now();
    for (const auto& name : replaced) s.retired.push_back({true, project, name, now});
  }
  s.count(REPACKS);
  return std::optional<RepackResult>(RepackResult{built.name, built.object_count, built.pack_length(), replaced});
}

CoreResult<void> replace_pack_stats(PackTables& db, int64_t project, const RepackResult& r) {
  TROV_TRY(db.insert_pack_stats(project, r.name, r.objects, r.length));
  // 450 replaced names are deleted in chunks of 200, 200 and 50.
  for (size_t i = 0; i < r.replaced.size(); i += 200) {
    std::vector<std::string> chunk(r.replaced.begin() + i, r.replaced.begin() + std::min(r.replaced.size(), i + 200));
    TROV_TRY(db.delete_pack_stats(project, chunk));
  }
  return {};
}

CoreResult<void> delete_retired_pack(const PackStore& s, PackTables* db) {
  std::vector<RetiredItem> due;
  {
    // Due items are moved out under the lock and deleted after it is released, so slow removals do
    // not block a merge that is queueing packs.
    std::lock_guard g(s.retired_mu);
    auto now = std::chrono::steady_clock::now();
    std::deque<RetiredItem> keep;
    for (auto& item : s.retired) {
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - item.at).count();
      // A negative age is raised to 0 first, since as an unsigned number it would look huge and
      // make the item due at once.
      if (uint64_t(std::max<int64_t>(age, 0)) >= s.grace_ms)
        due.push_back(std::move(item));
      else
        keep.push_back(std::move(item));
    }
    s.retired.swap(keep);
  }
  for (const auto& item : due) {
    if (item.is_pack) {
      if (s.blob_store) {
        TROV_TRY(s.blob_store->remove(pack::pack_file_key(item.project, item.name, "pack")));
        TROV_TRY(s.blob_store->remove(pack::pack_file_key(item.project, item.name, "idx")));
      } else if (db) {
        TROV_TRY(db->delete_pack_files(item.project, item.name));
      } else {
        return std::unexpected(CoreError::store("packs in the database, but no connection"));
      }
    } else if (auto bs = blobstore::current()) {
      TROV_TRY(bs->remove(item.name));
    }
  }
  s.count(DELETED, due.size());
  return {};
}

}  // namespace trov::packs
