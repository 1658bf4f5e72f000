/*
 * Each table is a std::map keyed by project first, so one project's rows lie together in name or
 * number order. Inserts use try_emplace: a row that exists is kept, and only insert_list_entry
 * tells the caller. A writer asks next_list_number for a number and then inserts under it; false
 * means the number was already taken. The maps are public, so a test can inspect or change rows
 * directly.
 */
#pragma once

// The pack tables in memory, standing in for the database until the SQL
// layer is here: the same rows and the same answers as the statements.

#include <map>
#include <set>

#include "server/store/pack_tables.h"

namespace trov::test {

class MemoryPackTables : public packs::PackTables {
 public:
  std::map<std::pair<int64_t, std::string>, std::pair<Bytes, Bytes>> files;
  std::map<std::pair<int64_t, uint64_t>, Bytes> list;
  std::map<std::pair<int64_t, std::string>, std::pair<uint64_t, uint64_t>> stats;
  std::vector<std::string> retries;

  CoreResult<std::vector<std::pair<uint64_t, Bytes>>> list_entries(int64_t project, uint64_t from) override {
    std::vector<std::pair<uint64_t, Bytes>> out;
    // lower_bound includes from itself; the project check stops the walk before the next project's
    // rows.
    for (auto it = list.lower_bound({project, from}); it != list.end() && it->first.first == project; ++it)
      out.emplace_back(it->first.second, it->second);
    return out;
  }
  CoreResult<std::optional<Bytes>> pack_slice(int64_t project, const std::string& name, uint64_t offset,
                                              uint64_t size) override {
    auto it = files.find({project, name});
    if (it == files.end()) return std::optional<Bytes>();
    const Bytes& p = it->second.first;
    // An offset past the end gives empty bytes, while an unknown pack gives nullopt. After this
    // check substr cannot go out of range and cuts at the end: offset 8, size 5 in a 10-byte pack
    // gives 2 bytes.
    if (offset >= p.size()) return std::optional<Bytes>(Bytes());
    return std::optional<Bytes>(p.substr(offset, size));
  }
  void retry_later(const std::string& cause) override { retries.push_back(cause); }
  CoreResult<void> insert_pack_files(int64_t project, const std::string& name, BytesView pack,
                                     BytesView idx) override {
    files.try_emplace({project, name}, Bytes(pack), Bytes(idx));
    return {};
  }
  CoreResult<uint64_t> next_list_number(int64_t project) override {
    // Numbers start at 1 for a project without entries; gaps are not filled, so 1, 2, 5 give 6.
    uint64_t n = 0;
    for (auto& [k, v] : list)
      if (k.first == project) n = std::max(n, k.second);
    return n + 1;
  }
  CoreResult<bool> insert_list_entry(int64_t project, uint64_t n, BytesView entry) override {
    return list.try_emplace({project, n}, Bytes(entry)).second;
  }
  CoreResult<void> delete_pack_files(int64_t project, const std::string& name) override {
    files.erase({project, name});
    return {};
  }
  CoreResult<void> insert_pack_stats(int64_t project, const std::string& name, uint64_t objects,
                                     uint64_t bytes) override {
    stats.try_emplace({project, name}, objects, bytes);
    return {};
  }
  CoreResult<void> delete_pack_stats(int64_t project, const std::vector<std::string>& names) override {
    for (const auto& n : names) stats.erase({project, n});
    return {};
  }
};

}  // namespace trov::test
