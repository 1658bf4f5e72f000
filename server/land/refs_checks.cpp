// The ref-rule check apart from the rest of the refs module: the rule of
// which attestations count is shared with the readiness listings.

#include "server/land/refs.h"
#include "server/ops/land_lists.h"

namespace trov::refs {

ApiResult<std::vector<std::string>> missing_checks(sql::Conn& conn, int64_t project_id,
                                                   const api::ProjectRules& rules, const api::RefRule& rule,
                                                   uint64_t seq) {
  if (rule.require.empty()) return std::vector<std::string>();
  auto attestations = TROV_TRY(list_revision_attestations(conn, project_id, seq));
  return missing_required_kinds(rule.require, attestations, rules.signed_attestations);
}

}  // namespace trov::refs
