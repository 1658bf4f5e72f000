/*
 * Works out what keeps a changeset from landing, as a list of needs with hints on how to meet
 * them. The project's rules are parsed anew from their stored JSON by each function that needs
 * them. land_needs walks the series below a changeset and then the changeset itself, adding state,
 * content and draft needs, the results of rule_needs, and topics that must land earlier.
 * Attestations pass through rule_attestations before `passing` judges them, because `passing`
 * looks only at whether a signer is present. An empty result means that these checks found nothing
 * outstanding.
 */
#include "server/land/needs.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "server/db/rows.h"
#include "server/land/attestations.h"
#include "server/land/projection.h"

namespace trov::ops {

namespace {

// Lenient on purpose of the rules parser: a missing value or one that is not an array gives an
// empty list, and elements that are not strings are skipped, so ["a", 3, "b"] gives a and b.
std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->as_array()) return out;
  for (const auto& e : *v->as_array())
    if (auto* s = e.as_string()) out.push_back(*s);
  return out;
}

// Whether one of the changes lies at or under `rule_path` (an empty path covers all).
bool touches(const db::ChangesetRow& row, const std::string& rule_path) {
  // Trailing slashes are dropped so that "src/" and "src" mean the same, and "/" becomes the empty
  // path.
  std::string p = rule_path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The character after the prefix must be a slash: with "src", the change "src/a.c" matches and
  // "srcs/a.c" does not. A changeset without changes touches nothing, even under an empty path.
  for (const auto& c : row.changes)
    if (p.empty() || c.path == p || (c.path.size() > p.size() && c.path.starts_with(p) && c.path[p.size()] == '/'))
      return true;
  return false;
}

// An attestation counts only for the exact version it was made on: one on v2 stops counting once
// the changeset is at v3. With signing required, a present `signed_by` is enough here, so the list
// must come from rule_attestations.
bool passing(const Attestation& a, const db::ChangesetRow& row, const ProjectRules& rules) {
  return a.passed && a.version == row.version && (!rules.signed_attestations || a.signed_by);
}

// The changeset's attestations as the rules count them: with signed
// attestations required, only a signature that verifies now (against the
// version's content and a registered, unrevoked key) counts as a signer.
db::ApiResult<std::vector<Attestation>> rule_attestations(sql::Conn& conn, const db::ProjectAccess& access,
                                                          const db::ChangesetRow& row, const ProjectRules& rules) {
  // Without the signing rule no signature matters, so the verification work is skipped.
  if (!rules.signed_attestations) return list_attestations(conn, row.id);
  auto verified = TROV_TRY(list_verified_attestations(conn, access.name, row.id));
  std::vector<Attestation> out;
  for (auto& v : verified) {
    // Clearing the signer, not dropping the attestation, is what makes `passing` reject it under
    // the signing rule.
    if (v.status.kind != SignatureStatus::Kind::Verified) v.attestation.signed_by.reset();
    out.push_back(std::move(v.attestation));
  }
  return out;
}

}  // namespace

// Reads each field on its own: one that is missing or of the wrong type keeps its default and does
// not disturb the others. Text that is not a JSON object gives the default rules.
ProjectRules parse_project_rules(std::string_view text) {
  ProjectRules r;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return r;
  r.required_attestations = strings_of(v->find("required_attestations"));
  if (auto* po = v->find("path_owners"); po && po->as_array())
    for (const auto& e : *po->as_array()) {
      auto* path = e.find("path");
      // An entry without a string `path` is kept with the empty path, which `touches` treats as
      // covering every change.
      r.path_owners.push_back({path && path->as_string() ? *path->as_string() : "", strings_of(e.find("users"))});
    }
  if (auto* pr = v->find("path_rules"); pr && pr->as_array())
    for (const auto& e : *pr->as_array()) {
      auto* path = e.find("path");
      r.path_rules.push_back({path && path->as_string() ? *path->as_string() : "", strings_of(e.find("require"))});
    }
  if (auto* b = v->find("shared_to_land"); b && b->as_bool()) r.shared_to_land = *b->as_bool();
  if (auto* b = v->find("signed_attestations"); b && b->as_bool()) r.signed_attestations = *b->as_bool();
  if (auto* n = v->find("approvals"); n && n->as_u64()) r.approvals = static_cast<uint32_t>(*n->as_u64());
  if (auto* s = v->find("ready_namespace"); s && s->as_string()) r.ready_namespace = *s->as_string();
  r.protected_refs = strings_of(v->find("protected_refs"));
  if (auto* b = v->find("public"); b && b->as_bool()) r.is_public = *b->as_bool();
  if (auto* rr = v->find("ref_rules"); rr && rr->as_array())
    for (const auto& e : *rr->as_array()) {
      auto* name = e.find("name");
      auto* adv = e.find("advance");
      // `advance` is true only for a literal JSON true; a missing value or another type gives
      // false.
      r.ref_rules.push_back({name && name->as_string() ? *name->as_string() : "", strings_of(e.find("require")),
                             adv && adv->as_bool() && *adv->as_bool()});
    }
  return r;
}

// Writes all fields, defaults included, under the same keys that parse_project_rules reads. A new
// rule field has to be added in both places, or it is lost when rules are stored and read again.
json::Value to_json(const ProjectRules& r) {
  auto strings = [](const std::vector<std::string>& items) {
    json::Value a = json::Value::array();
    for (const auto& s : items) a.push(s);
    return a;
  };
  json::Value v = json::Value::object();
  v.set("required_attestations", strings(r.required_attestations));
  json::Value owners = json::Value::array();
  for (const auto& o : r.path_owners) {
    json::Value e = json::Value::object();
    e.set("path", o.path);
    e.set("users", strings(o.users));
    owners.push(std::move(e));
  }
  v.set("path_owners", std::move(owners));
  v.set("protected_refs", strings(r.protected_refs));
  v.set("shared_to_land", r.shared_to_land);
  // An unset namespace is written as null, so it stays distinct from an empty string.
  v.set("ready_namespace", r.ready_namespace ? json::Value(*r.ready_namespace) : json::Value());
  v.set("public", r.is_public);
  v.set("approvals", r.approvals);
  json::Value rules = json::Value::array();
  for (const auto& p : r.path_rules) {
    json::Value e = json::Value::object();
    e.set("path", p.path);
    e.set("require", strings(p.require));
    rules.push(std::move(e));
  }
  v.set("path_rules", std::move(rules));
  v.set("signed_attestations", r.signed_attestations);
  json::Value refs = json::Value::array();
  for (const auto& rr : r.ref_rules) {
    json::Value e = json::Value::object();
    e.set("name", rr.name);
    e.set("require", strings(rr.require));
    e.set("advance", rr.advance);
    refs.push(std::move(e));
  }
  v.set("ref_rules", std::move(refs));
  return v;
}

// Gives one message for each path rule that the changeset touches and that nobody listed has
// approved.
db::ApiResult<std::vector<std::string>> path_owner_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                         const db::ChangesetRow& row) {
  ProjectRules rules = land_rules(access);
  std::vector<std::string> out;
  // Returns before the attestations are loaded, as there is nothing to compare them with.
  if (rules.path_owners.empty()) return out;
  auto atts = TROV_TRY(rule_attestations(conn, access, row, rules));
  std::set<std::string> approvers;
  for (const auto& a : atts)
    if (a.kind == "approve" && passing(a, row, rules)) approvers.insert(a.user);
  for (const auto& rule : rules.path_owners) {
    if (!touches(row, rule.path)) continue;
    // One listed user is enough. The changeset's owner satisfies the rule by being listed, without
    // approving their own work, unlike in the general approval count in rule_needs, where the
    // owner is left out.
    bool met = std::any_of(rule.users.begin(), rule.users.end(),
                           [&](const std::string& u) { return approvers.contains(u) || u == row.owner; });
    if (met) continue;
    std::string users;
    for (const auto& u : rule.users) users += (users.empty() ? "" : ", ") + u;
    out.push_back(fmt::format("{}/ needs approve from one of: {}", rule.path, users));
  }
  return out;
}

// Checks a single changeset against the project's rules. It looks neither at its state nor at
// other changesets; land_needs adds those.
db::ApiResult<std::vector<LandNeed>> rule_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                const db::ChangesetRow& row) {
  ProjectRules rules = land_rules(access);
  std::string s = short_id(row.id);
  std::string signed_word = rules.signed_attestations ? "signed " : "";
  std::string sign_option = rules.signed_attestations ? " --sign <key>" : "";
  std::vector<LandNeed> out;
  if (rules.shared_to_land && row.namespace_.starts_with("~"))
    out.push_back({"shared namespace", fmt::format("move it to a shared namespace (`trov move {} team`)", s)});
  for (auto& t : TROV_TRY(path_owner_needs(conn, access, row))) out.push_back({"owner approval", std::move(t)});
  // Collects the kinds required everywhere plus those of each touched path rule.
  std::vector<std::string> kinds = rules.required_attestations;
  for (const auto& pr : rules.path_rules)
    if (touches(row, pr.path)) kinds.insert(kinds.end(), pr.require.begin(), pr.require.end());
  // `std::unique` removes only neighbouring duplicates, so the sort has to come first. Required
  // {test} with a path rule {lint, test} becomes {lint, test}, and each missing kind is reported
  // once.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  // With no kind to check and no approvals to count, the attestations are not loaded; needs found
  // so far are still returned.
  if (kinds.empty() && rules.approvals == 0) return out;
  auto atts = TROV_TRY(rule_attestations(conn, access, row, rules));
  for (const auto& k : kinds) {
    bool have = std::any_of(atts.begin(), atts.end(), [&](auto& a) { return a.kind == k && passing(a, row, rules); });
    if (!have)
      out.push_back({k, fmt::format("a passing {}`{}` attestation on v{} (`trov attest {} -c {}{}`)", signed_word, k,
                                    row.version, k, s, sign_option)});
  }
  if (rules.approvals > 0) {
    // A set of user names, so several approvals by one person count once.
    std::set<std::string> approvers;
    for (const auto& a : atts)
      if (a.kind == "approve" && passing(a, row, rules) && a.user != row.owner) approvers.insert(a.user);
    if (approvers.size() < rules.approvals) {
      // The check above keeps this unsigned subtraction from wrapping. With 3 approvals required
      // and 1 given, m is 2 and the need is named "2 approvals"; with 2 given it is "approval".
      uint32_t m = rules.approvals - static_cast<uint32_t>(approvers.size());
      out.push_back({m == 1 ? "approval" : fmt::format("{} approvals", m),
                     fmt::format("{} of {} {}approvals from people other than {} (`trov attest approve -c {}{}`)", m,
                                 rules.approvals, signed_word, row.owner, s, sign_option)});
    }
  }
  return out;
}

// Follows one step of the topic order only: the topics directly named as coming before this one. A
// topic with nothing in flight is still returned, with an empty id list, and the caller has to
// skip it.
db::ApiResult<std::vector<std::tuple<Uuid, std::string, std::vector<Uuid>>>> earlier_topics(sql::Conn& conn,
                                                                                          int64_t project_id,
                                                                                          const Uuid& topic) {
  auto deps = TROV_TRY(db::api(db::query_all<std::pair<std::string, std::string>>(
      conn,
      "SELECT t.id, t.name FROM topic_deps d JOIN topics t ON t.id = d.after_id\n         WHERE d.project_id = ?1 "
      "AND d.topic_id = ?2 ORDER BY d.created_at, t.name",
      {project_id, topic.to_string()}, [](const sql::Row& r) -> sql::DbResult<std::pair<std::string, std::string>> {
        return std::pair{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_string(1))};
      })));
  std::vector<std::tuple<Uuid, std::string, std::vector<Uuid>>> out;
  for (auto& [id, name] : deps) {
    auto ids = TROV_TRY(db::api(db::query_all<std::string>(
        conn,
        "SELECT id FROM changesets WHERE project_id = ?1 AND topic_id = ?2 AND state IN ('active', 'conflicted') "
        "ORDER BY created_at",
        {project_id, id}, sql::decode_text)));
    // Ids that do not parse are left out, so the list can be shorter than the query result.
    std::vector<Uuid> members;
    for (auto& t : ids)
      if (auto u = Uuid::parse(t)) members.push_back(*u);
    auto tid = Uuid::parse(id);
    out.emplace_back(tid ? *tid : Uuid{}, name, std::move(members));
  }
  return out;
}

// Puts the needs of the changesets below first and those of `row` last. With `draft_check` false,
// a draft flag is not reported.
db::ApiResult<std::vector<LandNeed>> land_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                const db::ChangesetRow& row, bool draft_check) {
  auto chain = TROV_TRY(load_after_chain(conn, row.after));
  // Holds pointers into `chain` and to `row`, so `chain` must stay alive and unchanged while the
  // loop runs.
  std::vector<const db::ChangesetRow*> visit;
  for (const auto& c : chain) visit.push_back(&c);
  visit.push_back(&row);
  std::vector<LandNeed> out;
  for (const db::ChangesetRow* c : visit) {
    // Compares addresses, not ids, which works because `row` itself was pushed above and not a
    // copy.
    bool self = c == &row;
    std::string s = short_id(c->id);
    // A need of a lower changeset is renamed to "<id> first" and its hint prefixed with that id,
    // so the reader can tell whose need it is.
    auto add = [&](std::string name, std::string hint) {
      if (self) out.push_back({std::move(name), std::move(hint)});
      else out.push_back({fmt::format("{} first", s), fmt::format("`{}` (lands first): {}", s, hint)});
    };
    // The state does not end the checks: a conflicted changeset also gets its content, rule and
    // topic needs listed. Active adds nothing.
    switch (c->state) {
      case ChangesetState::Conflicted:
        add("conflict resolution", "resolve its conflicts with the tip (`trov sync`, fix, `trov record`)");
        break;
      case ChangesetState::Landed: add("landed", "it already landed"); break;
      case ChangesetState::Archived: add("unarchive", "it is archived"); break;
      case ChangesetState::Active: break;
    }
    if (c->changes.empty()) add("changes", "record some changes");
    if (draft_check && in_flight(*c) && c->draft)
      add("marked ready", fmt::format("it is a draft; mark it ready once it could land (`trov ready {} --mark`)", s));
    for (auto& n : TROV_TRY(rule_needs(conn, access, *c))) add(std::move(n.name), std::move(n.hint));
    if (c->topic_id) {
      for (auto& [tid, name, members] : TROV_TRY(earlier_topics(conn, access.project_id, *c->topic_id))) {
        // A topic whose changesets have all left the in-flight states no longer holds anything
        // back.
        if (members.empty()) continue;
        add("earlier topic",
            fmt::format("its topic lands after topic {}: its {} changeset(s) in flight land first (`trov topic show {}`)",
                        name, members.size(), short_id(tid)));
      }
    }
  }
  return out;
}

// Keeps only the hints, in the same order, and always includes the draft check.
db::ApiResult<std::vector<std::string>> land_needs_flat(sql::Conn& conn, const db::ProjectAccess& access,
                                                        const db::ChangesetRow& row) {
  auto needs = TROV_TRY(land_needs(conn, access, row, true));
  std::vector<std::string> out;
  for (auto& n : needs) out.push_back(std::move(n.hint));
  return out;
}

}  // namespace trov::ops
