#pragma once

// What a changeset still needs before it may land: its state, content,
// draft flag, the project's rules, earlier topics, and the same for every
// changeset of the series below it.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/land/rows.h"

namespace trov::ops {

struct LandNeed {
  std::string name;
  std::string hint;
  bool operator==(const LandNeed&) const = default;
};

// The landing rules of a project as its rules text holds them; a text that
// does not read gives no rules.
struct ProjectRules {
  struct PathOwner {
    std::string path;
    std::vector<std::string> users;
  };
  struct PathRule {
    std::string path;
    std::vector<std::string> require;
  };
  struct RefRule {
    std::string name;
    std::vector<std::string> require;
    bool advance = false;
  };
  std::vector<std::string> required_attestations;
  std::vector<PathOwner> path_owners;
  std::vector<std::string> protected_refs;
  bool shared_to_land = false;
  std::optional<std::string> ready_namespace;
  bool is_public = false;  // `public`
  uint32_t approvals = 0;
  std::vector<PathRule> path_rules;
  bool signed_attestations = false;
  std::vector<RefRule> ref_rules;
};
ProjectRules parse_project_rules(std::string_view text);
inline ProjectRules land_rules(const db::ProjectAccess& access) { return parse_project_rules(access.rules_json); }
// The stored and event form, fields in their declared order.
json::Value to_json(const ProjectRules& r);


db::ApiResult<std::vector<LandNeed>> land_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                const db::ChangesetRow& row, bool draft_check);
db::ApiResult<std::vector<std::string>> land_needs_flat(sql::Conn& conn, const db::ProjectAccess& access,
                                                        const db::ChangesetRow& row);
db::ApiResult<std::vector<LandNeed>> rule_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                const db::ChangesetRow& row);
db::ApiResult<std::vector<std::string>> path_owner_needs(sql::Conn& conn, const db::ProjectAccess& access,
                                                         const db::ChangesetRow& row);

// The changesets in flight of the topics a topic lands after: (id, name, ids).
db::ApiResult<std::vector<std::tuple<Uuid, std::string, std::vector<Uuid>>>> earlier_topics(sql::Conn& conn,
                                                                                          int64_t project_id,
                                                                                          const Uuid& topic);

}  // namespace trov::ops
