#pragma once

// Listing a project's changesets: the ones the caller may see and asked for,
// in creation order, counted before paging, each filled with only the costly
// details (content, conflict relations, projection, attestations) the caller
// will read.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/changeset.h"
#include "core/states.h"
#include "core/uuid.h"
#include "server/db/access.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

struct ChangesetListOptions {
  std::optional<std::pair<uint64_t, uint64_t>> paging;  // offset, limit
  std::vector<ChangesetState> states;                   // empty: every state
  std::optional<std::string> topic;                     // id, name or id prefix
  std::optional<std::set<std::string>> fields;          // absent: all
  bool mine = false;
  bool changes = false;
};

struct ChangesetList {
  uint64_t total = 0;
  std::vector<api::ChangesetInfo> changesets;
};

// The states an API `state` word asks for: "inflight" active and conflicted,
// "all" every state, any other word the one state it names.
std::optional<std::vector<ChangesetState>> states_from_word(std::string_view word);

db::ApiResult<ChangesetList> list_changesets(sql::Conn& conn, const db::Caller& caller,
                                             const db::ProjectAccess& access, const ChangesetListOptions& options);

// The attestations of these changesets, each list in attestation id order;
// one statement per 400 ids.
db::ApiResult<std::map<Uuid, std::vector<api::Attestation>>> load_attestations(sql::Conn& conn,
                                                                               const std::vector<Uuid>& ids);

}  // namespace trov::ops
