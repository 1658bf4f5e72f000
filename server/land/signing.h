#pragma once

// SSH signing keys on the server: reading a .pub line, registering a key to
// a user (optionally bound to one persona), and accepting a signature when it
// arrives, which needs the signing key to be registered to the signer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sshsig.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

struct ParsedPublicKey {
  object::SshPublicKey key;  // with its comment
  std::string fingerprint;   // "SHA256:" + 43 characters
  std::string algorithm;     // the SSH algorithm name of the line
};

// One OpenSSH public-key line (white space around it ignored). A key whose
// signatures could never be checked (its type or its size) is refused here
// rather than at its first signature.
db::ApiResult<ParsedPublicKey> parse_ssh_public_key(std::string_view text);

struct RegisteredKey {
  int64_t id = 0;
  ParsedPublicKey parsed;
};

// Registers the key to the user: at most one key of one fingerprint that is
// not revoked per user (409 otherwise). An empty label takes the key's
// comment; the stored line is the key written back in its one-line form.
db::ApiResult<RegisteredKey> add_signing_key(sql::Conn& conn, int64_t user_id, std::string_view public_key,
                                             std::string_view label, const std::optional<std::string>& persona);

// Accepts a signature arriving for `user_id` acting as `persona`: it must be
// in namespace `ns`, made by a key registered to the user and not revoked,
// not bound to another persona, and verify over one of `texts` (tried in
// order). Gives the signing key's fingerprint; every refusal is 400 with
// "signature rejected: ..." .
db::ApiResult<std::string> verify_ssh_signature(sql::Conn& conn, int64_t user_id, std::string_view persona,
                                                std::string_view ns, std::span<const std::string> texts,
                                                std::string_view signature);

}  // namespace trov::ops
