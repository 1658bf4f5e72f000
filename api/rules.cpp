/*
 * Field tables that tie the JSON keys of a project's rules to struct members, for reading and
 * writing alike. ProjectRules holds a list of RefRule, and ExportedProject holds a ProjectRules,
 * so reading an export's project record goes through all three tables. Each table is built on the
 * first call and shared from then on.
 */
#include "api/rules.h"

#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<RefRule>) {
  // Only the name must be given: {"name":"x"} reads as a rule that requires nothing and does not
  // advance.
  static const RecordDesc d = record("RefRule", {
      field<&RefRule::name>("name"),
      field<&RefRule::require>("require", Default),
      field<&RefRule::advance>("advance", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ProjectRules>) {
  // Keys are the stored and exported form, so renaming one would lose that rule from data already
  // written. "public" differs from its member because it is a C++ keyword. An unset
  // ready_namespace and an empty ref_rules are left out on writing.
  static const RecordDesc d = record("ProjectRules", {
      field<&ProjectRules::required_attestations>("required_attestations", Default),
      field<&ProjectRules::path_owners>("path_owners", Default),
      field<&ProjectRules::protected_refs>("protected_refs", Default),
      field<&ProjectRules::shared_to_land>("shared_to_land", Default),
      field<&ProjectRules::ready_namespace>("ready_namespace", Default, OmitNone),
      field<&ProjectRules::public_>("public", Default),
      field<&ProjectRules::approvals>("approvals", Default),
      field<&ProjectRules::path_rules>("path_rules", Default),
      field<&ProjectRules::signed_attestations>("signed_attestations", Default),
      field<&ProjectRules::ref_rules>("ref_rules", Default, OmitEmpty),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ExportedProject>) {
  static const RecordDesc d = record("ExportedProject", {
      field<&ExportedProject::name>("name"),
      field<&ExportedProject::description>("description"),
      field<&ExportedProject::created_at>("created_at"),
      field<&ExportedProject::rules>("rules"),
  });
  return d;
}

}  // namespace trov::api
