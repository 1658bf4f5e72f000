#pragma once

// The project export file, once for the writer and the importer: the table
// catalogue, the manifest, the cell codec, and the zstd-compressed tar with
// its fixed header bytes, written and read as streams.
//
// The file is one zstd frame around a tar (GNU headers, mode 644, owner and
// group left as zero bytes) whose entries are, in order: manifest.json,
// users.json, tables/<table>.jsonl for every catalogue table, objects.pack.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/rules.h"
#include "core/json.h"
#include "server/db/errors.h"
#include "server/sql/value.h"

namespace trov::transfer {

using ::trov::ApiError;
using db::ApiResult;

// ---------------------------------------------------------------- catalogue

enum class TableScope { Project, ProjectChangesets, ProjectTasks };

enum class ColumnRole {
  Plain,
  ProjectId,
  UserId,
  PersonaId,
  LandId,
  TaskId,
  ParentTaskId,
  Namespace,
  Principal,
  RowId,
  SerialId,
  ChangesetContent,
  VersionContent,
};

struct ExportColumn {
  std::string name;
  ColumnRole role = ColumnRole::Plain;
};

struct ExportTable {
  std::string name;
  std::string order_by;
  std::vector<ExportColumn> columns;
  TableScope scope = TableScope::Project;
};

inline constexpr size_t EXPORT_TABLE_COUNT = 35;
// The 35 project tables in archive order.
const std::vector<ExportTable>& export_tables();
// The catalogue entry of that exact name, or none.
const ExportTable* find_table(std::string_view name);
// The condition of a scope, with ?1 the project's id.
std::string_view scope_condition(TableScope scope);

inline constexpr uint32_t EXPORT_FORMAT_VERSION = 1;
inline constexpr int64_t EXPORT_SCHEMA = 49;
inline constexpr uint32_t EXPORT_ENCODING = 2;
inline constexpr uint64_t ENTRY_TEXT_LIMIT = 67108864;  // users.json, manifest.json and one table line: 64 MiB
inline constexpr uint64_t OBJECT_FRAME_LIMIT = 1073741824;

// ---------------------------------------------------------------- manifest

struct ExportManifest {
  std::string format;
  uint32_t version = 0;
  int64_t schema = 0;
  uint32_t encoding = 0;
  std::string trov;
  api::ExportedProject project;
  std::string exported_at;
  std::string exported_by;
  uint64_t tip = 0;
  std::map<std::string, uint64_t> tables;
  uint64_t objects = 0;
  std::vector<std::string> users;
  bool operator==(const ExportManifest&) const = default;
};
const json::RecordDesc& json_record(std::type_identity<ExportManifest>);

// 400 bad_request "not a trov project export: {text}".
ApiError not_an_export(std::string_view text);

// ---------------------------------------------------------------- cells

// A database value as a JSON cell: blobs as {"b": hex}, non-finite reals as null.
json::Value value_to_cell(const sql::Value& value);
// A JSON cell as a database value; arrays and other objects are refused.
ApiResult<sql::Value> cell_to_value(const json::Value& cell);
using IdMap = std::unordered_map<int64_t, int64_t>;
// An integer through the map (one it lacks is refused); other values as they are.
ApiResult<sql::Value> remap_id(const sql::Value& value, std::string_view entry, std::string_view kind,
                               const IdMap& ids);

// ---------------------------------------------------------------- writing

// One 512-byte GNU tar header of a regular file.
std::array<char, 512> tar_header(std::string_view name, uint64_t size, int64_t mtime);

// A tar stream inside one zstd frame (level 3), written to `out`.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::ostream& out);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  ApiResult<void> append_entry(std::string_view name, std::string_view bytes);
  // A header; then exactly `size` bytes through write_data.
  ApiResult<void> begin_entry(std::string_view name, uint64_t size);
  ApiResult<void> write_data(std::string_view bytes);
  // Pads the entry, writes the end blocks, ends the zstd frame and flushes.
  ApiResult<void> finish();

 private:
  ApiResult<void> compress(std::string_view bytes, bool end);
  std::ostream& out_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t entry_left_ = 0;
  uint64_t entry_size_ = 0;
};

// ---------------------------------------------------------------- reading

// Reads the tar inside the zstd stream forward, once, in bounded memory:
// the decompressed bytes are capped at `cap`, the zstd window at 16 MiB (exports are written at level 3, whose window is 2 MiB).
// Errors are texts for not_an_export.
class ArchiveReader {
 public:
  ArchiveReader(std::istream& in, uint64_t cap);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  struct Entry {
    std::string path;
    uint64_t size = 0;
  };
  // The next entry (the rest of the current one skipped), or none at the
  // end marker. An archive that stops before its end marker is an error.
  std::expected<std::optional<Entry>, std::string> next_entry();
  // Up to `n` bytes of the current entry; 0 at its end.
  std::expected<size_t, std::string> read(char* buf, size_t n);
  // The whole current entry, refused past `limit` bytes with "{what}: longer than {} MB".
  std::expected<std::string, std::string> read_all(uint64_t limit, std::string_view what);
  // One line of the current entry, line feed included; empty at its end;
  // "too_long" set, and nothing more read, past `limit` bytes.
  std::expected<std::string, std::string> read_line(uint64_t limit, bool& too_long);

 private:
  std::expected<bool, std::string> fill();
  std::expected<size_t, std::string> raw(char* buf, size_t n);
  std::expected<void, std::string> raw_exact(char* buf, size_t n);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trov::transfer
