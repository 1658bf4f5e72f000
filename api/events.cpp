/*
 * Builds the JSON descriptions of the webhook, import and export records, one json_record overload
 * per struct. Each overload pairs member pointers with JSON keys and returns a reference to a
 * function-local static, built on the first call and shared by later ones. The std::type_identity
 * argument carries no data: it selects the overload, and its template argument lets
 * argument-dependent lookup find these functions in trov::api from generic code elsewhere. A
 * member added to a struct stays out of its description until it gets a line here.
 */
#include "api/events.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<WebhookInfo>) {
  // C++ initializes this static once even if several threads make the first call together, and it
  // lives until program exit, so callers may keep the reference.
  static const RecordDesc d = record("WebhookInfo", {
      field<&WebhookInfo::id>("id"),
      field<&WebhookInfo::url>("url"),
      field<&WebhookInfo::events>("events"),
      field<&WebhookInfo::created_at>("created_at"),
      field<&WebhookInfo::last_event_id>("last_event_id"),
      field<&WebhookInfo::last_error>("last_error", Default),
  });
  return d;
}

// The secret has its place beside the nested webhook. The WebhookInfo list above has no such
// field, so a WebhookInfo described on its own does not carry it.
const RecordDesc& json_record(std::type_identity<WebhookCreated>) {
  static const RecordDesc d = record("WebhookCreated", {
      field<&WebhookCreated::webhook>("webhook"),
      field<&WebhookCreated::secret>("secret"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<UserMapping>) {
  static const RecordDesc d = record("UserMapping", {
      field<&UserMapping::from>("from"),
      field<&UserMapping::to>("to"),
      field<&UserMapping::how>("how"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ImportResult>) {
  static const RecordDesc d = record("ImportResult", {
      field<&ImportResult::project>("project"),
      field<&ImportResult::version>("version"),
      field<&ImportResult::tip>("tip"),
      field<&ImportResult::tables>("tables"),
      field<&ImportResult::objects>("objects"),
      field<&ImportResult::users>("users"),
      field<&ImportResult::warnings>("warnings", Default),
  });
  return d;
}

// The optional members take the Optional flag here, while last_error of WebhookInfo takes Default:
// the flag is chosen per field and does not follow from the member's type.
const RecordDesc& json_record(std::type_identity<ExportedUser>) {
  static const RecordDesc d = record("ExportedUser", {
      field<&ExportedUser::id>("id"),
      field<&ExportedUser::name>("name"),
      field<&ExportedUser::display_name>("display_name", Optional),
      field<&ExportedUser::email>("email", Optional),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ExportedPersona>) {
  static const RecordDesc d = record("ExportedPersona", {
      field<&ExportedPersona::id>("id"),
      field<&ExportedPersona::user_id>("user_id"),
      field<&ExportedPersona::name>("name"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ExportedKey>) {
  static const RecordDesc d = record("ExportedKey", {
      field<&ExportedKey::user_id>("user_id"),
      field<&ExportedKey::persona>("persona", Optional),
      field<&ExportedKey::public_key>("public_key"),
      field<&ExportedKey::fingerprint>("fingerprint"),
      field<&ExportedKey::algorithm>("algorithm"),
      field<&ExportedKey::label>("label"),
      field<&ExportedKey::created_at>("created_at"),
      field<&ExportedKey::revoked>("revoked"),
  });
  return d;
}

// The elements of the three lists are described by the overloads above, so a change to an
// element's fields belongs there.
const RecordDesc& json_record(std::type_identity<Users>) {
  static const RecordDesc d = record("Users", {
      field<&Users::users>("users"),
      field<&Users::personas>("personas"),
      field<&Users::keys>("keys"),
  });
  return d;
}

}  // namespace trov::api
