#pragma once

// Moving the mainline back: resetting it to an older revision and undoing
// chosen lands, from the API (dry run or confirmation) and from the
// confirmation forms of the settings pages. Each is one database operation:
// the project is resolved at the admin role, the landing engine plans and
// makes the change in its own transaction, and after a change that went
// through the project's land queue runs, its outcome never reported.

#include <cstdint>
#include <string_view>

#include "api/bodies.h"
#include "api/land_records.h"
#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::api {

db::ApiResult<ResetResult> run_reset(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                     const ResetRequest& req);
inline constexpr auto& reset_mainline = run_reset;
inline constexpr auto& reset_op = run_reset;

db::ApiResult<UnlandResult> run_unland(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                       const UnlandRequest& req);
inline constexpr auto& unland_op = run_unland;

}  // namespace trov::api

namespace trov::pages {

// The fields of the reset page's confirmation form.
struct ResetFormFields {
  uint64_t to = 0;
  uint64_t expect_tip = 0;
  std::string_view reason;
  std::string_view confirm;  // the project's name, as typed
};
// The new revision.
db::ApiResult<uint64_t> run_reset_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                       const ResetFormFields& form);
inline constexpr auto& confirm_reset = run_reset_form;

// The fields of the undo-lands page's confirmation form.
struct UnlandFormFields {
  std::string_view lands;  // separated by commas and/or spaces
  uint64_t expect_tip = 0;
  std::string_view reason;
  std::string_view confirm;
};
db::ApiResult<uint64_t> run_unland_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                        const UnlandFormFields& form);
inline constexpr auto& confirm_unland = run_unland_form;

}  // namespace trov::pages
