/*
 * Maps users, tokens, personas, device sign-in and avatars to JSON through one static field list
 * per struct, which json_record returns by reference. The key strings are what the other side of
 * the connection sees: renaming a C++ member only needs its pointer changed here, while changing a
 * string changes the format. Nested records such as the user in WhoAmI are described once, by
 * their own overload.
 */
#include "api/identity.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<UserInfo>) {
  static const RecordDesc d = record("UserInfo", {
      field<&UserInfo::name>("name"),
      field<&UserInfo::admin>("admin"),
      field<&UserInfo::created_at>("created_at"),
      field<&UserInfo::email>("email", Default, OmitEmpty),
      field<&UserInfo::disabled>("disabled", Default),
      field<&UserInfo::avatar_url>("avatar_url", Default, OmitEmpty),
      field<&UserInfo::uploaded_bytes>("uploaded_bytes", Default, OmitEmpty),
  });
  return d;
}

// The four std::optional members are Default without OmitEmpty, unlike the optional ones of
// UserInfo. The two lists therefore do not treat an unset value under the same flags, which
// matters when a field is copied from one to the other.
const RecordDesc& json_record(std::type_identity<TokenInfo>) {
  static const RecordDesc d = record("TokenInfo", {
      field<&TokenInfo::id>("id"),
      field<&TokenInfo::label>("label"),
      field<&TokenInfo::scope>("scope"),
      field<&TokenInfo::project>("project", Default),
      field<&TokenInfo::persona>("persona", Default),
      field<&TokenInfo::created_at>("created_at"),
      field<&TokenInfo::last_used_at>("last_used_at", Default),
      field<&TokenInfo::expires_at>("expires_at", Default),
      field<&TokenInfo::revoked>("revoked"),
      field<&TokenInfo::current>("current", Default),
  });
  return d;
}

// The token text is described here alone with its user; TokenInfo has no member for it.
const RecordDesc& json_record(std::type_identity<IssuedToken>) {
  static const RecordDesc d = record("IssuedToken", {
      field<&IssuedToken::user>("user"),
      field<&IssuedToken::token>("token"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<PersonaInfo>) {
  static const RecordDesc d = record("PersonaInfo", {
      field<&PersonaInfo::name>("name"),
      field<&PersonaInfo::created_at>("created_at"),
      field<&PersonaInfo::last_used_at>("last_used_at", Default),
  });
  return d;
}

// A change to the UserInfo list also changes this answer and that of IssuedToken, since both nest
// it. ServerInfo has no overload among these.
const RecordDesc& json_record(std::type_identity<WhoAmI>) {
  static const RecordDesc d = record("WhoAmI", {
      field<&WhoAmI::user>("user"),
      field<&WhoAmI::persona>("persona"),
      field<&WhoAmI::server>("server"),
  });
  return d;
}

// interval and expires_in travel as bare integers, so both ends have to agree on the unit.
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

const RecordDesc& json_record(std::type_identity<DevicePollResult>) {
  static const RecordDesc d = record("DevicePollResult", {
      field<&DevicePollResult::status>("status"),
      field<&DevicePollResult::token>("token", Default, OmitEmpty),
  });
  return d;
}

// placeholder and source may each be unset, which is why these two carry flags and kind, url and
// placeholders do not.
const RecordDesc& json_record(std::type_identity<AvatarInfo>) {
  static const RecordDesc d = record("AvatarInfo", {
      field<&AvatarInfo::kind>("kind"),
      field<&AvatarInfo::placeholder>("placeholder", Default, OmitEmpty),
      field<&AvatarInfo::source>("source", Default, OmitEmpty),
      field<&AvatarInfo::url>("url"),
      field<&AvatarInfo::placeholders>("placeholders"),
  });
  return d;
}

}  // namespace trov::api
