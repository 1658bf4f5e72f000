/*
 * Ties the account records to their JSON keys through one json_record overload per struct, picked
 * by its std::type_identity tag. Each overload builds its table in a function-local static: the
 * first call makes it, later calls return the same object, and the returned reference stays valid
 * until the program exits. In this table code Optional goes with std::optional members and Default
 * with plain ones; a field without either has no flag. A struct member missing from its table has
 * no key.
 */
#include "lib/api/account.h"

#include "core/json_record.h"

namespace trov::api {

using namespace json;

// Only the name is without a flag; the other facts about the user carry Default or Optional.
const RecordDesc& json_record(std::type_identity<UserInfo>) {
  static const RecordDesc d = record("UserInfo", {
      field<&UserInfo::name>("name"),
      field<&UserInfo::admin>("admin", Default),
      field<&UserInfo::created_at>("created_at", Default),
      field<&UserInfo::email>("email", Optional),
      field<&UserInfo::disabled>("disabled", Default),
      field<&UserInfo::avatar_url>("avatar_url", Optional),
      field<&UserInfo::uploaded_bytes>("uploaded_bytes", Default),
  });
  return d;
}

// Every field here has Default, and WhoAmI gives the whole server record Default as well.
const RecordDesc& json_record(std::type_identity<ServerInfo>) {
  static const RecordDesc d = record("ServerInfo", {
      field<&ServerInfo::name>("name", Default),
      field<&ServerInfo::version>("version", Default),
      field<&ServerInfo::api>("api", Default),
      field<&ServerInfo::encoding>("encoding", Default),
  });
  return d;
}

// user and server are records themselves, so their keys come from the UserInfo and ServerInfo
// tables above.
const RecordDesc& json_record(std::type_identity<WhoAmI>) {
  static const RecordDesc d = record("WhoAmI", {
      field<&WhoAmI::user>("user"),
      field<&WhoAmI::persona>("persona"),
      field<&WhoAmI::server>("server", Default),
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

const RecordDesc& json_record(std::type_identity<AuthConfig>) {
  static const RecordDesc d = record("AuthConfig", {
      field<&AuthConfig::oidc>("oidc", Optional),
      field<&AuthConfig::web_login>("web_login", Default),
  });
  return d;
}

// A one-field record still makes a JSON object: a client of "laptop" is written as
// {"client":"laptop"}, not as a bare string.
const RecordDesc& json_record(std::type_identity<DeviceLoginStart>) {
  static const RecordDesc d = record("DeviceLoginStart", {field<&DeviceLoginStart::client>("client")});
  return d;
}

// interval and expires_in start at 0 in the struct but have no Default here: a member's
// initializer and its flag in the table are separate choices.
const RecordDesc& json_record(std::type_identity<DeviceLogin>) {
  static const RecordDesc d = record("DeviceLogin", {
      field<&DeviceLogin::user_code>("user_code"),
      field<&DeviceLogin::verify_url>("verify_url"),
      field<&DeviceLogin::poll>("poll"),
      field<&DeviceLogin::interval>("interval"),
      field<&DeviceLogin::expires_in>("expires_in"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<DevicePoll>) {
  static const RecordDesc d = record("DevicePoll", {field<&DevicePoll::poll>("poll")});
  return d;
}

// The status stands in each answer, while the token is a std::optional, so code that polls has to
// test it before use.
const RecordDesc& json_record(std::type_identity<DevicePollResult>) {
  static const RecordDesc d = record("DevicePollResult", {
      field<&DevicePollResult::status>("status"),
      field<&DevicePollResult::token>("token", Optional),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<OidcLogin>) {
  static const RecordDesc d = record("OidcLogin", {
      field<&OidcLogin::id_token>("id_token"),
      field<&OidcLogin::label>("label"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<IssuedToken>) {
  static const RecordDesc d = record("IssuedToken", {
      field<&IssuedToken::user>("user"),
      field<&IssuedToken::token>("token"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<CreatePersona>) {
  static const RecordDesc d = record("CreatePersona", {field<&CreatePersona::name>("name")});
  return d;
}

// The two times differ in kind: created_at is a plain string with Default, while last_used_at can
// be nullopt.
const RecordDesc& json_record(std::type_identity<PersonaInfo>) {
  static const RecordDesc d = record("PersonaInfo", {
      field<&PersonaInfo::name>("name"),
      field<&PersonaInfo::created_at>("created_at", Default),
      field<&PersonaInfo::last_used_at>("last_used_at", Optional),
  });
  return d;
}

// The label is the one field without a flag; each restriction on the token is a std::optional.
const RecordDesc& json_record(std::type_identity<CreateToken>) {
  static const RecordDesc d = record("CreateToken", {
      field<&CreateToken::label>("label"),
      field<&CreateToken::scope>("scope", Optional),
      field<&CreateToken::project>("project", Optional),
      field<&CreateToken::persona>("persona", Optional),
      field<&CreateToken::expires_in_days>("expires_in_days", Optional),
  });
  return d;
}

// scope, project and persona have the same keys as in CreateToken, but the expiry does not: a
// request gives expires_in_days, a number, and the listing gives expires_at, a text.
const RecordDesc& json_record(std::type_identity<TokenInfo>) {
  static const RecordDesc d = record("TokenInfo", {
      field<&TokenInfo::id>("id"),
      field<&TokenInfo::label>("label"),
      field<&TokenInfo::scope>("scope", Optional),
      field<&TokenInfo::project>("project", Optional),
      field<&TokenInfo::persona>("persona", Optional),
      field<&TokenInfo::created_at>("created_at", Default),
      field<&TokenInfo::last_used_at>("last_used_at", Optional),
      field<&TokenInfo::expires_at>("expires_at", Optional),
      field<&TokenInfo::revoked>("revoked", Default),
      field<&TokenInfo::current>("current", Default),
  });
  return d;
}

}  // namespace trov::api
