#pragma once

// Blame: for every line of a file at a mainline revision, the revision that
// last brought it in, who landed it and through which changeset.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "server/db/access.h"
#include "server/db/errors.h"
#include "server/sql/db.h"

namespace trov::ops {

struct BlameLine {
  int64_t line = 0;
  int64_t seq = 0;
  std::optional<std::string> user;
  std::optional<std::string> changeset;
  std::optional<Uuid> changeset_id;
  std::string text;
};
json::Value to_json(const BlameLine& b);

// Stops when the request's client has gone or the time limit has passed.
db::ApiResult<std::vector<BlameLine>> blame(sql::Conn& conn, const db::ProjectAccess& access, const std::string& path,
                                            int64_t at, const sql::StopContext& stop = {});

}  // namespace trov::ops
