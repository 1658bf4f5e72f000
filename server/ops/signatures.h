#pragma once

// Accepting an SSH signature that a signed-in user sends with an
// attestation or a tag: it must be in the expected namespace, made by one of
// the signer's registered, unrevoked keys that the persona may use, over one
// of the texts it may cover.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::ops {

// The fingerprint of the signing key. Every refusal is 400 "bad_request"
// "signature rejected: {reason}"; a database failure the internal error.
db::ApiResult<std::string> verify_ssh_signature(sql::Conn& conn, int64_t user_id, std::string_view persona,
                                                std::string_view ns, std::span<const std::string> texts,
                                                std::string_view signature);

}  // namespace trov::ops
