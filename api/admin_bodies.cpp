/*
 * Builds the JSON tables for the project administration bodies. Overload resolution on the empty
 * `std::type_identity` tag picks the table, so no instance of the body is needed. Template
 * arguments bind the keys to members, so renaming a member leaves its JSON key unchanged.
 */
#include "api/admin_bodies.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<UpdateProject>) {
  // A function-local static is built on the first call, even when threads race, and later calls
  // return the same object, so callers may keep the reference.
  static const RecordDesc d = record("UpdateProject", {
      field<&UpdateProject::description>("description", Default),
  });
  return d;
}

// `role` is a `std::optional`, so an unset role stays distinct from an empty string.
const RecordDesc& json_record(std::type_identity<SetMember>) {
  static const RecordDesc d = record("SetMember", {
      field<&SetMember::user>("user"),
      field<&SetMember::role>("role", Optional),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<SetProjectRole>) {
  static const RecordDesc d = record("SetProjectRole", {
      field<&SetProjectRole::abilities>("abilities"),
      field<&SetProjectRole::description>("description", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<Grant>) {
  static const RecordDesc d = record("Grant", {
      field<&Grant::principal>("principal"),
      field<&Grant::access>("access"),
  });
  return d;
}

// The elements of `grants` are `Grant` records with a table of their own above, so a key added
// there changes this body too.
const RecordDesc& json_record(std::type_identity<SetNamespace>) {
  static const RecordDesc d = record("SetNamespace", {
      field<&SetNamespace::listed>("listed", Default),
      field<&SetNamespace::grants>("grants"),
  });
  return d;
}

// `server` and `project` are plain strings, so the struct cannot tell an absent value from an
// empty one.
const RecordDesc& json_record(std::type_identity<MoveRequest>) {
  static const RecordDesc d = record("MoveRequest", {
      field<&MoveRequest::state>("state"),
      field<&MoveRequest::server>("server", Default),
      field<&MoveRequest::project>("project", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ViewInfo>) {
  static const RecordDesc d = record("ViewInfo", {
      field<&ViewInfo::name>("name"),
      field<&ViewInfo::paths>("paths"),
  });
  return d;
}

// `seq` is optional, which keeps revision 0 apart from no revision given; `tag` and `force` are
// plain flags that start false.
const RecordDesc& json_record(std::type_identity<SetRef>) {
  static const RecordDesc d = record("SetRef", {
      field<&SetRef::seq>("seq", Optional),
      field<&SetRef::tag>("tag", Default),
      field<&SetRef::signature>("signature", Default),
      field<&SetRef::force>("force", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<AddWebhook>) {
  static const RecordDesc d = record("AddWebhook", {
      field<&AddWebhook::url>("url"),
      field<&AddWebhook::events>("events", Default),
      field<&AddWebhook::secret>("secret", Default),
  });
  return d;
}

}  // namespace trov::api
