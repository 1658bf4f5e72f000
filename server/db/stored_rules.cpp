/*
 * Turns a project's stored rules text into a value callers can use directly: a parse failure ends
 * here, as empty rules.
 */
#include "server/db/stored_rules.h"

#include <spdlog/spdlog.h>

#include "api/read.h"

namespace trov::db {

api::ProjectRules read_stored_project_rules(std::string_view project, std::string_view text) {
  auto rules = api::read_server<api::ProjectRules>(text);
  if (rules) return std::move(*rules);
  spdlog::warn("project {}: stored rules do not read, so none are in force: {}", project, rules.error().display());
  return {};
}

}  // namespace trov::db
