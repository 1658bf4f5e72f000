/*
 * Selects, filters and formats lists out of rows that the callers have already loaded; it reaches
 * no database and keeps no state between calls. The approval check is a chain:
 * current_attestations narrows the rows to those that count, and the approver functions and
 * approval_need work on that result, looking only at kind and user, so passing them unfiltered
 * rows would count failed or outdated approvals. The approver lists are views into those
 * attestations, which must outlive them. Results follow the order of their input, and several keep
 * duplicates that the caller has to expect.
 */
#include "server/ops/land_lists.h"

#include <fmt/format.h>

namespace trov::ops {
namespace {

// The first eight characters serve messages read by people; ids_outside and format_version_refs
// write the whole id instead.
std::string short8(const Uuid& id) { return id.to_string().substr(0, 8); }

bool same_ref(const std::optional<FileRef>& a, const std::optional<FileRef>& b) {
  // Two absent sides are equal and one absent side is a difference, so adding a file never equals
  // editing it. Past this line both are set and can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->same_content(*b);
}

// The old side counts as well as the new one: a path that ends with the same content but started
// from another is still a different change.
bool same_change(const FileChange& a, const FileChange& b) {
  return a.path == b.path && a.renamed_from == b.renamed_from && a.ops == b.ops && same_ref(a.old, b.old) &&
         same_ref(a.new_, b.new_);
}

}  // namespace

std::vector<Attestation> current_attestations(std::span<const Attestation> rows, const ChangesetRow& cs,
                                              const ProjectRules& rules) {
  std::vector<Attestation> out;
  // An approval given to version 2 drops out once the row is at version 3, even though it passed.
  for (const auto& a : rows)
    if (a.passed && a.version == cs.version && (!rules.signed_attestations || a.signed_by)) out.push_back(a);
  return out;
}

std::vector<std::string_view> approvers_other_than_owner(std::span<const Attestation> current,
                                                         const ChangesetRow& cs) {
  // Someone who approved twice is listed twice; approval_need removes the repeats.
  std::vector<std::string_view> out;
  for (const auto& a : current)
    if (a.kind == "approve" && a.user != cs.owner) out.push_back(a.user);
  return out;
}

std::vector<std::string_view> approvers(std::span<const Attestation> current) {
  std::vector<std::string_view> out;
  for (const auto& a : current)
    if (a.kind == "approve") out.push_back(a.user);
  return out;
}

std::optional<ApprovalNeed> approval_need(std::span<const Attestation> current, const ChangesetRow& cs,
                                          const ProjectRules& rules) {
  if (rules.approvals == 0) return std::nullopt;
  auto names = approvers_other_than_owner(current, cs);
  // The set counts people, not rows: with 3 approvals required, two rows from one user and one
  // from another give 2, so 1 is missing and the need reads "approval".
  const size_t have = std::set<std::string_view>(names.begin(), names.end()).size();
  // This return also protects the unsigned subtraction below, which would wrap to a huge number if
  // there were more approvers than required.
  if (have >= rules.approvals) return std::nullopt;
  const size_t missing = rules.approvals - have;
  const bool sig = rules.signed_attestations;
  return ApprovalNeed{
      missing == 1 ? std::string("approval") : fmt::format("{} approvals", missing),
      fmt::format("{} of {} {}approvals from people other than {} (`trov attest approve -c {}{}`)", have,
                  rules.approvals, sig ? "signed " : "", cs.owner, short8(cs.id), sig ? " --sign <key>" : ""),
  };
}

std::vector<std::string> topic_ids_outside(std::span<const Uuid> in_flight, const std::set<Uuid>& landing) {
  std::vector<std::string> out;
  for (const auto& id : in_flight)
    if (!landing.contains(id)) out.push_back(short8(id));
  return out;
}

TopicWait topic_wait(std::string_view topic, std::string_view earlier, size_t in_flight) {
  TopicWait w;
  w.message = fmt::format("topic {} lands after topic {}, which has {} changeset(s) in flight", topic, earlier,
                          in_flight);
  w.hint = fmt::format("land topic {} first (`trov land --topic {}`)", earlier, earlier);
  return w;
}

std::vector<Uuid> ids_not_in(const std::set<Uuid>& a, const std::set<Uuid>& b) {
  std::vector<Uuid> out;
  // A std::set iterates in ascending order, so the result needs no sort.
  for (const auto& id : a)
    if (!b.contains(id)) out.push_back(id);
  return out;
}

// The map is taken by value so that its entries can be moved out. A path added and then deleted
// has neither an old nor a new side, which same_ref treats as equal, so it is dropped.
std::vector<FileChange> net_changes(std::map<std::string, FileChange> changes) {
  std::vector<FileChange> out;
  for (auto& [path, fc] : changes)
    if (!same_ref(fc.old, fc.new_)) out.push_back(std::move(fc));
  return out;
}

std::vector<std::string> changed_paths_between(const std::map<std::string, FileChange>& old_changes,
                                               const std::map<std::string, FileChange>& new_changes) {
  std::vector<std::string> out;
  auto pass = [&](const auto& mine, const auto& other) {
    for (const auto& [path, fc] : mine) {
      auto it = other.find(path);
      if (it == other.end() || !same_change(fc, it->second)) out.push_back(path);
    }
  };
  // Each pass sees only the keys of its first map, so both are needed. If the old map has a and b,
  // and the new one has a different b and c, the result is a, b, b, c.
  pass(old_changes, new_changes);
  pass(new_changes, old_changes);
  return out;
}

std::vector<std::string> ids_outside(const std::set<Uuid>& a, const std::set<Uuid>& b, const std::set<Uuid>& c) {
  std::vector<std::string> out;
  // The loop goes over pointers so that neither set is copied. An id in both sets but not in `c`
  // comes out twice.
  for (const auto* set : {&a, &b})
    for (const auto& id : *set)
      if (!c.contains(id)) out.push_back(id.to_string());
  return out;
}

std::vector<LandedRef> landed_refs(std::span<const ChangesetRow> rows) {
  std::vector<LandedRef> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(LandedRef{r.id, r.title, r.owner, std::nullopt});
  return out;
}

std::vector<std::string> format_version_refs(std::span<const VersionRef> refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(fmt::format("{}:{}", r.id.to_string(), r.version));
  return out;
}

}  // namespace trov::ops

namespace trov::reset {

// A tag exactly at the target survives: with target 40, a tag at 41 is listed and one at 40 is
// not.
std::vector<std::string> tags_after(std::span<const RefRow> refs, uint64_t target) {
  std::vector<std::string> out;
  for (const auto& r : refs)
    if (r.kind == "tag" && r.seq > target) out.push_back(r.name);
  return out;
}

std::vector<std::pair<std::string, uint64_t>> refs_after(std::span<const RefRow> refs, uint64_t target) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& r : refs)
    if (r.kind == "ref" && r.seq > target) out.emplace_back(r.name, r.seq);
  return out;
}

// The rows are taken by value so that title and owner can be moved into the result.
std::vector<LandedRef> changeset_entries(std::vector<LandedRow> rows) {
  std::vector<LandedRef> out;
  for (auto& r : rows)
    if (auto id = Uuid::parse(r.id)) out.push_back(LandedRef{*id, std::move(r.title), std::move(r.owner), std::nullopt});
  return out;
}

}  // namespace trov::reset

namespace trov::unland {

std::vector<LandedRef> entries_for_ids(std::span<const Uuid> ids, std::span<const std::vector<LandedRef>> groups) {
  std::vector<LandedRef> out;
  // The ids drive the outer loop, so the output follows their order and a repeated id yields a
  // repeated entry.
  for (const auto& id : ids) {
    const LandedRef* found = nullptr;
    for (const auto& g : groups) {
      for (const auto& e : g)
        if (e.id == id) {
          found = &e;
          break;
        }
      // The inner break leaves only one group. Without this one, a later group holding the same id
      // would replace the entry found first.
      if (found) break;
    }
    if (found) out.push_back(*found);
  }
  return out;
}

}  // namespace trov::unland

namespace trov::refs {

std::vector<std::string> missing_required_kinds(std::span<const std::string> require,
                                                std::span<const RevisionAttestation> attestations,
                                                bool signed_attestations) {
  std::vector<std::string> out;
  for (const auto& kind : require) {
    const RevisionAttestation* newest = nullptr;
    // Walking from the back meets the highest id first. If a kind passed at id 5 and failed at id
    // 9, the failure decides and the kind is missing.
    for (auto it = attestations.rbegin(); it != attestations.rend(); ++it) {
      if (it->kind != kind || (signed_attestations && !it->signed_by)) continue;
      newest = &*it;
      break;
    }
    // A kind with no usable attestation is missing just like one whose newest failed.
    if (!newest || !newest->passed) out.push_back(kind);
  }
  return out;
}

}  // namespace trov::refs

namespace trov::api {

std::vector<std::string> stack_neighbours(std::span<const StackPair> pairs, std::string_view id) {
  std::vector<std::string> out;
  // For a pair where B comes after A, asking for A gives B and asking for B gives A. A pair
  // without `after` links nothing and is skipped.
  for (const auto& p : pairs) {
    if (!p.after) continue;
    if (p.id == id)
      out.push_back(*p.after);
    else if (*p.after == id)
      out.push_back(p.id);
  }
  return out;
}

}  // namespace trov::api
