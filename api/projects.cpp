/*
 * Gives the JSON layer the field lists for project members, roles and namespaces. Keys match the
 * member names, and the flags beside them differ from field to field.
 */
#include "api/projects.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// role is an enum and role_name is free text; only the latter carries OmitEmpty, so role is the
// field to rely on being described without flags.
const RecordDesc& json_record(std::type_identity<Member>) {
  static const RecordDesc d = record("Member", {
      field<&Member::user>("user"),
      field<&Member::role>("role"),
      field<&Member::role_name>("role_name", Default, OmitEmpty),
      field<&Member::abilities>("abilities", Default),
      field<&Member::avatar_url>("avatar_url", Default, OmitEmpty),
  });
  return d;
}

// members is a count, not a list of users.
const RecordDesc& json_record(std::type_identity<ProjectRole>) {
  static const RecordDesc d = record("ProjectRole", {
      field<&ProjectRole::name>("name"),
      field<&ProjectRole::abilities>("abilities"),
      field<&ProjectRole::description>("description", Default),
      field<&ProjectRole::builtin>("builtin", Default),
      field<&ProjectRole::members>("members", Default),
  });
  return d;
}

// access and parent are both optionals, yet only parent carries OmitEmpty. Copying flags from one
// to the other would change the JSON form of the record.
const RecordDesc& json_record(std::type_identity<NamespaceInfo>) {
  static const RecordDesc d = record("NamespaceInfo", {
      field<&NamespaceInfo::name>("name"),
      field<&NamespaceInfo::personal>("personal"),
      field<&NamespaceInfo::listed>("listed"),
      field<&NamespaceInfo::grants>("grants"),
      field<&NamespaceInfo::access>("access", Default),
      field<&NamespaceInfo::parent>("parent", Default, OmitEmpty),
  });
  return d;
}

}  // namespace trov::api
