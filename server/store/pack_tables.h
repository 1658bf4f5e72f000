#pragma once

// The pack tables of the database, as the pack store sees them: where pack
// files and pack list entries live when no blob store is installed
// (`pack_files`, `pack_list`), and the `pack_stats` rows. One instance
// speaks for one connection and its open transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace trov::packs {

class PackTables {
 public:
  virtual ~PackTables() = default;
  // "SELECT n, sidx FROM pack_list WHERE project_id = ?1 AND n >= ?2 ORDER BY n"
  virtual CoreResult<std::vector<std::pair<uint64_t, Bytes>>> list_entries(int64_t project, uint64_t from) = 0;
  // "SELECT substr(pack, ?3, ?4) FROM pack_files WHERE project_id = ?1 AND name = ?2";
  // none when the row is not there.
  virtual CoreResult<std::optional<Bytes>> pack_slice(int64_t project, const std::string& name, uint64_t offset,
                                                      uint64_t size) = 0;
  // Asks for the whole transaction to be run again later.
  virtual void retry_later(const std::string& cause) = 0;
  // "INSERT INTO pack_files (project_id, name, pack, idx) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING"
  virtual CoreResult<void> insert_pack_files(int64_t project, const std::string& name, BytesView pack,
                                             BytesView idx) = 0;
  // "SELECT COALESCE(MAX(n), 0) + 1 FROM pack_list WHERE project_id = ?1"
  virtual CoreResult<uint64_t> next_list_number(int64_t project) = 0;
  // "INSERT INTO pack_list (project_id, n, sidx) VALUES (?1, ?2, ?3) ON CONFLICT (project_id, n) DO NOTHING";
  // true when a row was inserted.
  virtual CoreResult<bool> insert_list_entry(int64_t project, uint64_t n, BytesView entry) = 0;
  // "DELETE FROM pack_files WHERE project_id = ?1 AND name = ?2"
  virtual CoreResult<void> delete_pack_files(int64_t project, const std::string& name) = 0;
  // "INSERT INTO pack_stats (project_id, name, objects, bytes) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING"
  virtual CoreResult<void> insert_pack_stats(int64_t project, const std::string& name, uint64_t objects,
                                             uint64_t bytes) = 0;
  // "DELETE FROM pack_stats WHERE project_id = ?1 AND name IN (...)", at most 200 names a statement.
  virtual CoreResult<void> delete_pack_stats(int64_t project, const std::vector<std::string>& names) = 0;
};

}  // namespace trov::packs
