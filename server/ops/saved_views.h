#pragma once

// Saved views of the web lists: a signed-in user keeps a filter of the
// changeset list or of the task list under a name, per project. The filters,
// their canonical query texts and the save-or-delete operation of the views
// form.

#include <optional>
#include <string>
#include <string_view>

#include "server/db/caller.h"
#include "server/db/errors.h"
#include "server/sql/conn.h"

namespace trov::pages {

struct ChangesetFilter {
  std::optional<std::string> q, owner, ns, status, topic, scope, sort;
  bool operator==(const ChangesetFilter&) const = default;
};

struct TaskFilter {
  std::optional<std::string> q, state, type, tag;
  bool mine = false;
  bool operator==(const TaskFilter&) const = default;
};

// A query text read back into a filter: members trimmed, empty ones none; a
// task state of "open" counts as none. A text that does not read gives the
// empty filter.
ChangesetFilter parse_saved_changeset_filter(std::string_view query);
TaskFilter parse_saved_task_filter(std::string_view query);

bool changeset_filter_is_default(const ChangesetFilter& f);
bool task_filter_is_default(const TaskFilter& f);

// The members that hold text, as "key=value" joined by "&" in the list's key
// order, each value percent-encoded (only A-Z, a-z, 0-9, "-", ".", "_" and
// "~" kept).
std::string changeset_filter_query(const ChangesetFilter& f);
std::string task_filter_query(const TaskFilter& f);

// The views form: `action` "save" stores the filter of `query` under the
// trimmed `name` (replacing a view of that name), "delete" removes the view.
db::ApiResult<void> changeset_view_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                        std::string_view action, std::string_view name, std::string_view query);
inline constexpr auto& save_changeset_view = changeset_view_form;
db::ApiResult<void> task_view_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                   std::string_view action, std::string_view name, std::string_view query);
inline constexpr auto& save_task_view = task_view_form;

}  // namespace trov::pages
