/*
 * Lists the JSON fields of the request bodies for accounts, keys and sign-in, so that generic code
 * can work on them without knowing the structs. Each json_record overload builds its list once and
 * returns the same object afterwards. The lists name keys, members and flags only: lengths, number
 * ranges and combinations of fields are not tested here, so code that uses a body has to do that
 * itself.
 */
#include "api/identity_bodies.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<CreateUser>) {
  static const RecordDesc d = record("CreateUser", {
      field<&CreateUser::name>("name"),
      field<&CreateUser::admin>("admin", Default),
      field<&CreateUser::email>("email", Default),
  });
  return d;
}

// scope is an optional Role, so a body without one stays distinct from a body that picks a role.
// In the same way an unset expires_in_days is not the same as 0.
const RecordDesc& json_record(std::type_identity<CreateToken>) {
  static const RecordDesc d = record("CreateToken", {
      field<&CreateToken::label>("label", Default),
      field<&CreateToken::scope>("scope", Optional),
      field<&CreateToken::project>("project", Optional),
      field<&CreateToken::persona>("persona", Optional),
      field<&CreateToken::expires_in_days>("expires_in_days", Optional),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<CreatePersona>) {
  static const RecordDesc d = record("CreatePersona", {
      field<&CreatePersona::name>("name"),
  });
  return d;
}

// label is a plain std::string in AddKey, so a missing label and an empty one look the same
// afterwards. OidcLogin, whose label is optional, can keep the two apart.
const RecordDesc& json_record(std::type_identity<AddKey>) {
  static const RecordDesc d = record("AddKey", {
      field<&AddKey::public_key>("public_key"),
      field<&AddKey::label>("label", Default),
      field<&AddKey::persona>("persona", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<OidcLogin>) {
  static const RecordDesc d = record("OidcLogin", {
      field<&OidcLogin::id_token>("id_token"),
      field<&OidcLogin::label>("label", Default),
  });
  return d;
}

// The three fields are flagged alike and none refers to another; a field list like this does not
// express a rule that spans several fields.
const RecordDesc& json_record(std::type_identity<SetAvatar>) {
  static const RecordDesc d = record("SetAvatar", {
      field<&SetAvatar::placeholder>("placeholder", Default),
      field<&SetAvatar::github>("github", Default),
      field<&SetAvatar::x>("x", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<OidcConfig>) {
  static const RecordDesc d = record("OidcConfig", {
      field<&OidcConfig::issuer>("issuer"),
      field<&OidcConfig::client_id>("client_id"),
      field<&OidcConfig::auto_provision>("auto_provision", Default),
  });
  return d;
}

// oidc nests OidcConfig. The provider as a whole is Optional, but inside it issuer and client_id
// carry no flag.
const RecordDesc& json_record(std::type_identity<AuthConfig>) {
  static const RecordDesc d = record("AuthConfig", {
      field<&AuthConfig::oidc>("oidc", Optional),
      field<&AuthConfig::web_login>("web_login", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<DeviceLoginStart>) {
  static const RecordDesc d = record("DeviceLoginStart", {
      field<&DeviceLoginStart::client>("client", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<DevicePoll>) {
  static const RecordDesc d = record("DevicePoll", {
      field<&DevicePoll::poll>("poll"),
  });
  return d;
}

// No flag here, unlike admin of CreateUser, although both start as false: the body serves for
// disabling and enabling alike, so this value is its whole content.
const RecordDesc& json_record(std::type_identity<DisableUser>) {
  static const RecordDesc d = record("DisableUser", {
      field<&DisableUser::disabled>("disabled"),
  });
  return d;
}

// Both members are optional, so the code that reads the body must decide what an unset persona or
// unset hours means.
const RecordDesc& json_record(std::type_identity<ImpersonateRequest>) {
  static const RecordDesc d = record("ImpersonateRequest", {
      field<&ImpersonateRequest::persona>("persona", Default),
      field<&ImpersonateRequest::hours>("hours", Default),
  });
  return d;
}

}  // namespace trov::api
