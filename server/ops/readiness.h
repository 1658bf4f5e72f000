#pragma once

// Whether a changeset is ready to land, and putting it on the project's land
// queue or taking it off. Queueing runs the queue at once, so a changeset
// whose needs are met lands within the request that queued it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/changeset_records.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::api {

db::ApiResult<ReadyInfo> changeset_readiness(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                             std::string_view changeset);
inline constexpr auto& changeset_ready_op = changeset_readiness;

// The changeset after the queue has run.
db::ApiResult<ReadyInfo> queue_changeset_op(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                            std::string_view changeset, bool queued);

}  // namespace trov::api

namespace trov::pages {

// The web changeset page's actions: "signoff" (an approval with the note as
// its title and details), "land", "ready" and "draft". The changeset's full
// id and the key of the page's notice.
db::ApiResult<std::pair<std::string, std::string>> changeset_action(sql::Conn& conn, const db::Caller& caller,
                                                                    std::string_view project,
                                                                    std::string_view changeset,
                                                                    std::string_view action, std::string_view note,
                                                                    std::optional<uint32_t> version);

}  // namespace trov::pages
