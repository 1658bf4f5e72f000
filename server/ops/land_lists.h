#pragma once

// The lists the landing engine, the reset and the unland build from the rows
// they loaded: the attestations that count toward the project rules, the
// approvers, the changesets a land leaves behind, the combined changes of a
// rebase, the refs and changesets a reset abandons and the attestation kinds
// a ref rule still needs. None of them fails.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/changeset.h"
#include "api/rules.h"
#include "api/shared_records.h"
#include "core/file_change.h"
#include "core/uuid.h"
#include "server/db/changesets.h"

namespace trov::ops {

using api::Attestation;
using records::LandedRef;
using api::ProjectRules;
using db::ChangesetRow;

// The attestations that passed, are for the row's current version and, under
// signed rules, are signed; copied whole, in their order.
std::vector<Attestation> current_attestations(std::span<const Attestation> rows, const ChangesetRow& cs,
                                              const ProjectRules& rules);
// The `user` of every "approve" attestation, without the owner's own
// (approvers_other_than_owner) or with it (approvers). Views into `current`.
std::vector<std::string_view> approvers_other_than_owner(std::span<const Attestation> current,
                                                         const ChangesetRow& cs);
std::vector<std::string_view> approvers(std::span<const Attestation> current);

// The approval a changeset still lacks: the need ("approval" when one is
// missing, "{n} approvals" otherwise) and its message; nothing when the
// distinct approvers other than the owner reach `rules.approvals`.
struct ApprovalNeed {
  std::string need;
  std::string message;
  bool operator==(const ApprovalNeed&) const = default;
};
std::optional<ApprovalNeed> approval_need(std::span<const Attestation> current, const ChangesetRow& cs,
                                          const ProjectRules& rules);

// The short id of every in-flight changeset of an earlier topic that the
// land does not take with it.
std::vector<std::string> topic_ids_outside(std::span<const Uuid> in_flight, const std::set<Uuid>& landing);
// The refusal of a topic land held back by an earlier topic.
struct TopicWait {
  int status = 409;
  std::string error = "waiting";
  std::string message;
  std::string hint;
};
TopicWait topic_wait(std::string_view topic, std::string_view earlier, size_t in_flight);

// The ids of `a` that `b` lacks, ascending.
std::vector<Uuid> ids_not_in(const std::set<Uuid>& a, const std::set<Uuid>& b);

// The entry of every id that has one, in id order.
template <class Entry>
std::vector<Entry> entries_for_ids(std::span<const Uuid> ids, const std::unordered_map<Uuid, Entry, UuidHasher>& entries) {
  std::vector<Entry> out;
  for (const auto& id : ids)
    if (auto it = entries.find(id); it != entries.end()) out.push_back(it->second);
  return out;
}

// The FileChanges of a combined change map that change something, in path
// order (a path back where it started is dropped; the graph is not compared).
std::vector<FileChange> net_changes(std::map<std::string, FileChange> changes);

// The paths whose FileChange differs between two change maps: those of the
// old map, then those of the new one (a path in both that differs comes
// twice; callers make a set).
std::vector<std::string> changed_paths_between(const std::map<std::string, FileChange>& old_changes,
                                               const std::map<std::string, FileChange>& new_changes);

// The text of every id of `a`, then of `b`, that `c` lacks.
std::vector<std::string> ids_outside(const std::set<Uuid>& a, const std::set<Uuid>& b, const std::set<Uuid>& c);

// One LandedRef per landed row, in row order; git is filled in later.
std::vector<LandedRef> landed_refs(std::span<const ChangesetRow> rows);

// A changeset and a version, written "{id}:{version}".
struct VersionRef {
  Uuid id;
  uint32_t version = 0;
};
std::vector<std::string> format_version_refs(std::span<const VersionRef> refs);

}  // namespace trov::ops

namespace trov::reset {

using records::LandedRef;

// One of the project's refs as the reset reads them.
struct RefRow {
  std::string name;
  std::string kind;  // "ref" or "tag"
  uint64_t seq = 0;
};
// A landed changeset after the reset target: id text, title, owner.
struct LandedRow {
  std::string id;
  std::string title;
  std::string owner;
};

// The names of the tags strictly after the target.
std::vector<std::string> tags_after(std::span<const RefRow> refs, uint64_t target);
// The movable refs strictly after the target, with the revision each was at.
std::vector<std::pair<std::string, uint64_t>> refs_after(std::span<const RefRow> refs, uint64_t target);
// A LandedRef per row whose id parses; the others are dropped.
std::vector<LandedRef> changeset_entries(std::vector<LandedRow> rows);

}  // namespace trov::reset

namespace trov::unland {

using records::LandedRef;

// Per id, the first LandedRef with that id over the groups in order, git
// included; ids no group lists are skipped.
std::vector<LandedRef> entries_for_ids(std::span<const Uuid> ids,
                                       std::span<const std::vector<LandedRef>> groups);

}  // namespace trov::unland

namespace trov::refs {

using api::RevisionAttestation;

// The required kinds that the revision's attestations (ascending id) do not
// satisfy: the newest attestation of the kind (signed, under signed rules)
// must have passed.
std::vector<std::string> missing_required_kinds(std::span<const std::string> require,
                                                std::span<const RevisionAttestation> attestations,
                                                bool signed_attestations);

}  // namespace trov::refs

namespace trov::api {

// An (id, after) pair of the in-flight changesets of a project.
struct StackPair {
  std::string id;
  std::optional<std::string> after;
};
// For every pair that involves `id`, the other end: what it builds on and
// what builds on it, in pair order.
std::vector<std::string> stack_neighbours(std::span<const StackPair> pairs, std::string_view id);

}  // namespace trov::api
