/*
 * Binds JSON from an identity provider and a credentials endpoint to the server's structs. The key
 * spellings belong to those outside services, so a member may be renamed freely but its key string
 * may not.
 */
#include "api/outside.h"

#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<Discovery>) {
  static const RecordDesc d = record("Discovery", {
      field<&Discovery::issuer>("issuer"),
      field<&Discovery::jwks_uri>("jwks_uri"),
      field<&Discovery::device_authorization_endpoint>("device_authorization_endpoint", Default),
      field<&Discovery::token_endpoint>("token_endpoint", Default),
  });
  return d;
}

// Only sub lacks Default. email_verified is an optional bool with three states, so testing the
// optional itself is true even when it holds false; the held value must be read as well.
const RecordDesc& json_record(std::type_identity<Claims>) {
  static const RecordDesc d = record("Claims", {
      field<&Claims::sub>("sub"),
      field<&Claims::email>("email", Default),
      field<&Claims::email_verified>("email_verified", Default),
      field<&Claims::preferred_username>("preferred_username", Default),
  });
  return d;
}

// These keys are capitalised, unlike the members they fill. The expiration stays text here.
const RecordDesc& json_record(std::type_identity<RoleCredentials>) {
  static const RecordDesc d = record("RoleCredentials", {
      field<&RoleCredentials::access_key_id>("AccessKeyId"),
      field<&RoleCredentials::secret_access_key>("SecretAccessKey"),
      field<&RoleCredentials::token>("Token"),
      field<&RoleCredentials::expiration>("Expiration"),
  });
  return d;
}

}  // namespace trov::api
