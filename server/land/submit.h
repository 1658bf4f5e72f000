#pragma once

// Submitting a changeset version: checks, graph recording, moving the
// changes onto the tip (or the series below), and the version and
// projection records.

#include <optional>
#include <string>
#include <vector>

#include "core/file_change.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/db/namespaces.h"
#include "server/land/rows.h"

namespace trov::ops {

struct SubmitChangeset {
  std::optional<uint32_t> parent_version;
  uint64_t base_seq = 0;
  std::string title;
  std::string description;
  std::optional<std::string> topic;
  std::optional<std::string> namespace_;
  std::vector<FileChange> changes;
  bool force = false;
  std::optional<Uuid> after;
  std::optional<bool> draft;
  std::string note;
};

struct SubmitResult {
  db::ChangesetRow changeset;
  std::vector<Hash> missing;
};

db::ApiResult<SubmitResult> submit_changeset(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const Uuid& id,
                                             SubmitChangeset submit);

std::optional<std::string> ready_namespace_for(const db::ProjectAccess& access, const db::NamespaceAccess& na,
                                               std::string_view ns);

}  // namespace trov::ops
