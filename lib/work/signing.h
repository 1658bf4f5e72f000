#pragma once

// The client's signing keys: the fingerprint of a key file through
// ssh-keygen, the caller's registered keys, the check of a private key that
// is to sign, and the refusal of one that is not registered. Beside them,
// the record of where a moved project went (the detail of the server's
// "project_moved" error).

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "api/attest.h"
#include "api/server_info.h"
#include "lib/error.h"

namespace trov::ctx {
struct Ctx;
}

namespace trov::automation {

using KeyInfo = api::KeyInfo;

// The SHA-256 fingerprint ("SHA256:...") of a key file, as
// `ssh-keygen -l -E sha256 -f <path>` prints it (the path handed over as
// given). "cannot run ssh-keygen: {}" when it cannot be started; "{} is not
// an SSH key: {}" (the path, what ssh-keygen said) when it fails or prints
// something else.
client::Result<std::string> key_fingerprint(std::string_view key_path);

// GET /keys on the command's server: the caller's keys that are not revoked.
client::Result<std::vector<KeyInfo>> list_keys(const ctx::Ctx& ctx);

// A private key file that may become the signing.key setting: its absolute
// path and the caller's registered key it matches.
struct SigningKey {
  std::string path;
  KeyInfo key;
};

// Checks a private key file before it becomes the signing key: the path made
// absolute against the command's directory ("resolving {}"), the file read
// ("reading {}") and holding a private key ("{} is not a private key"), its
// fingerprint taken with ssh-keygen, and the key found among the caller's
// keys on the command's server (else unregistered_key_error). Changes
// nothing.
client::Result<SigningKey> check_signing_key(const ctx::Ctx& ctx, std::string_view key_path);

// "{fingerprint} is not one of your signing keys", hint
// "register it first: `trov key add {key_path}.pub`".
client::UserError unregistered_key_error(std::string_view fingerprint, std::string_view key_path);

}  // namespace trov::automation

namespace trov::project_move {

// Where a project went: the API's record; the client follows it only in
// state "moved".
using ProjectMove = api::ProjectMove;

// Reads the record from a JSON value (an object, or an array of the three
// strings in field order).
json::Result<ProjectMove> read_project_move(json::Value value);

}  // namespace trov::project_move
