#pragma once

// Carrying a whole project between servers: the export writer, the import
// with its user mapping, table loading, object loading, target check and
// replacement, and the count of signatures that a renaming import breaks.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/events.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/ops/export_archive.h"
#include "server/ops/project_ops.h"
#include "server/sql/conn.h"

namespace trov::transfer {

ApiResult<std::string> write_manifest_json(const ExportManifest& manifest);
ApiResult<std::string> write_users_json(const api::Users& users);

// Writes the archive of the project to `out`; its manifest. On failure `out`
// holds an incomplete stream that the caller discards.
ApiResult<ExportManifest> export_project(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                         std::ostream& out);

using project_ops::ImportOptions;

// The first entry as the manifest.
ApiResult<ExportManifest> read_manifest(ArchiveReader& archive, const ArchiveReader::Entry& entry);

// Reads the archive forward, once, and creates the project from it in one
// transaction: nothing stays of an import that fails.
ApiResult<api::ImportResult> import_project(sql::Conn& conn, const db::Caller& caller, std::istream& in,
                                            const ImportOptions& options);

// Before an import: whether the caller may import under the name.
ApiResult<void> check_import_target(sql::Conn& conn, const db::Caller& caller, std::string_view name, bool replace);
// Empties the project of that name, renames it "{name}~replaced-{id}" and
// gives its id.
ApiResult<int64_t> clear_replaced_project(sql::Conn& conn, const db::Caller& caller, std::string_view name);

struct ImportedUsers {
  std::vector<api::UserMapping> mappings;
  IdMap user_ids;
  IdMap persona_ids;
  std::map<std::string, std::string, std::less<>> renames;
};
ApiResult<ImportedUsers> map_users(sql::Conn& conn, const db::Caller& caller, const api::Users& users,
                                   const ImportOptions& options);
// "~old/rest" as "~new/rest" when the owner was renamed.
std::string rename_personal_namespace(std::string_view ns,
                                      const std::map<std::string, std::string, std::less<>>& renames);

// Signatures of the imported project `name` that verify only over the old
// texts naming the project as `exported_name`.
ApiResult<uint64_t> count_name_bound_signatures(sql::Conn& conn, const db::Caller& caller, std::string_view name,
                                                std::string_view exported_name);

// Objects of an objects.pack entry, each checked against its id as it is
// read; the number stored.
ApiResult<uint64_t> load_objects_pack(sql::Conn& conn, int64_t project, ArchiveReader& archive);

}  // namespace trov::transfer
