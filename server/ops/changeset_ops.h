#pragma once

// The operations behind the changeset routes of the API: listing and
// reading changesets, their versions, projections, interdiffs and
// attestations, updating and archiving them, and adding attestations. Each
// is one unit of work that a handler runs through sql::run_blocking for the
// authenticated caller; it resolves the project and the changeset for that
// caller first and answers an API record or an ApiError.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/bodies.h"
#include "api/changeset.h"
#include "api/changeset_records.h"
#include "api/queries.h"
#include "core/json.h"
#include "server/db/caller.h"
#include "server/db/changesets.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::changeset_ops {

using db::ApiResult;
using db::Caller;
using db::ProjectAccess;

// ---------------------------------------------------------------- listing

// The `fields` value as a set of names (each trimmed, empty ones dropped,
// `id` always in it); none when the key is absent.
std::optional<std::set<std::string>> parse_fields_filter(const std::optional<std::string>& fields);

// The paging window of a listing: the offset and the page size, or none
// when neither `limit` nor `page` is given.
std::optional<std::pair<uint64_t, uint64_t>> paging_window(const api::ListQuery& q);

// The records as a JSON array; with a fields filter every key outside it is
// left out. Keys are written in ascending order at every level.
ApiResult<json::Value> select_changeset_fields(const api::ListQuery& q, const std::vector<api::ChangesetInfo>& list);

// The answer of a listing: the `x-total-count` value and the body.
struct ChangesetListAnswer {
  uint64_t total = 0;
  json::Value body;
};
ApiResult<ChangesetListAnswer> changeset_list_answer(const api::ListQuery& q, uint64_t total,
                                                     const std::vector<api::ChangesetInfo>& list);

ApiResult<ChangesetListAnswer> list_changesets_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                  const api::ListQuery& q);
inline constexpr auto& list_changesets = list_changesets_op;

// ---------------------------------------------------------------- reading

ApiResult<api::ChangesetInfo> get_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                               std::string_view id, const api::ShowQuery& q);
inline constexpr auto& get_changeset = get_changeset_op;

ApiResult<std::vector<api::VersionInfo>> changeset_versions_op(sql::Conn& conn, const Caller& caller,
                                                               std::string_view project, std::string_view id);
ApiResult<std::vector<api::ProjectionInfo>> changeset_projections_op(sql::Conn& conn, const Caller& caller,
                                                                     std::string_view project, std::string_view id);
ApiResult<api::Interdiff> changeset_interdiff_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                 std::string_view id, uint32_t from, uint32_t to);
inline constexpr auto& changeset_interdiff = changeset_interdiff_op;
ApiResult<api::AttestationText> get_changeset_attestation_op(sql::Conn& conn, const Caller& caller,
                                                             std::string_view project, std::string_view id,
                                                             int64_t n);
inline constexpr auto& changeset_attestation_text = get_changeset_attestation_op;

// ---------------------------------------------------------------- changing

// Title, description, topic, namespace, draft mark and stack label.
ApiResult<api::ChangesetInfo> patch_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                 std::string_view id, const api::UpdateChangeset& body);
inline constexpr auto& update_changeset = patch_changeset_op;

ApiResult<api::ChangesetInfo> archive_changeset_op(sql::Conn& conn, const Caller& caller, std::string_view project,
                                                   std::string_view id);
inline constexpr auto& archive_changeset = archive_changeset_op;

ApiResult<api::ChangesetInfo> add_changeset_attestation_op(sql::Conn& conn, const Caller& caller,
                                                           std::string_view project, std::string_view id,
                                                           const api::AddAttestation& body);
inline constexpr auto& add_changeset_attestation = add_changeset_attestation_op;

// The changeset as the attestation answer shows it: its row with every
// attestation and the stored hash of its current version.
ApiResult<api::ChangesetInfo> attested_changeset_answer(sql::Conn& conn, const db::ChangesetRow& row);

// Makes the attestation routine take attestations: signatures are checked
// against the signer's registered keys, the land queue runs after each one
// and the answer is attested_changeset_answer. Server start-up calls it.
void install_attestation_services();

}  // namespace trov::changeset_ops
