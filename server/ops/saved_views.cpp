/*
 * Converts list filters to and from query texts and stores them as named views. Both forms run
 * through view_form, which gets the list's name and three helpers: parse, test for the default,
 * and write the canonical text. What is stored is the canonical text and not the query as sent, so
 * two spellings of one filter are saved alike. The default tests rest on the same writers: a
 * filter is the default when its canonical text is empty.
 */
#include "server/ops/saved_views.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "api/read.h"
#include "api/web_forms.h"
#include "core/names.h"
#include "server/db/access.h"
#include "server/db/events.h"

namespace trov::pages {

namespace {

// Text that is blank after trimming becomes none, so a member holds either real text or nothing.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Works on bytes, so a character of several UTF-8 bytes gives several escapes: a space becomes %20
// and "é" becomes %C3%A9. The unsigned type keeps bytes from 0x80 up positive, which the two-digit
// hex form needs.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The order of the list passed in is the order of the text. With q " a b ", no owner and status
// "landed" the result is "q=a%20b&status=landed". The pointers must stay valid for the call.
std::string query_of(const std::vector<std::pair<const char*, const std::optional<std::string>*>>& members) {
  std::string out;
  for (const auto& [key, value] : members) {
    auto v = trimmed(*value);
    if (!v) continue;
    if (!out.empty()) out += '&';
    out += fmt::format("{}={}", key, percent_encoded(*v));
  }
  return out;
}

// What both forms do, with the list's name and its filter helpers.
template <class Parse, class IsDefault, class Query>
db::ApiResult<void> view_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                              std::string_view list, std::string_view action, std::string_view name,
                              std::string_view query, Parse parse, IsDefault is_default, Query canonical) {
  // Project access is settled before sign-in, so a caller who cannot read the project gets that
  // refusal first. A user id of 0 is a caller who is not signed in.
  db::ProjectAccess access = TROV_TRY(db::project_for_role(conn, caller, project, Role::Read));
  if (caller.user_id == 0) return std::unexpected(db::refusal(403, "forbidden", "sign in to save views"));
  std::string_view view = trim_white_space(name);
  if (view.empty() || char_count(view) > 40)
    return std::unexpected(db::bad_request("a view needs a name, up to 40 characters"));
  // Deleting needs only the name; the query is not looked at.
  if (action == "delete")
    return db::api(db::delete_saved_view(conn, caller.user_id, access.project_id, list, view));
  if (action != "save") return std::unexpected(db::bad_request(fmt::format("no action {}", action)));
  auto filter = parse(query);
  // A query that does not read parses to the empty filter, so it is refused here as well instead
  // of being saved as an empty view.
  if (is_default(filter)) return std::unexpected(db::bad_request("there is no filter to save"));
  return db::api(db::save_view(conn, caller.user_id, access.project_id, list, view, canonical(filter)));
}

}  // namespace

ChangesetFilter parse_saved_changeset_filter(std::string_view query) {
  auto read = api::read_pairs<api::web::pages::ListQuery>(api::split_urlencoded(query));
  if (!read) return {};
  return ChangesetFilter{trimmed(read->q),     trimmed(read->owner), trimmed(read->ns),  trimmed(read->status),
                         trimmed(read->topic), trimmed(read->scope), trimmed(read->sort)};
}

TaskFilter parse_saved_task_filter(std::string_view query) {
  auto read = api::read_pairs<api::web::TaskParams>(api::split_urlencoded(query));
  if (!read) return {};
  TaskFilter f{trimmed(read->q), trimmed(read->state), trimmed(read->type), trimmed(read->tag), false};
  // "open" is what the list means without a state, so dropping it makes both spellings the same
  // filter.
  if (f.state == "open") f.state.reset();
  // Any non-empty value turns this on; task_filter_query writes it back as "1".
  f.mine = read->mine && !read->mine->empty();
  return f;
}

bool changeset_filter_is_default(const ChangesetFilter& f) { return changeset_filter_query(f).empty(); }

bool task_filter_is_default(const TaskFilter& f) { return task_filter_query(f).empty(); }

std::string changeset_filter_query(const ChangesetFilter& f) {
  return query_of({{"q", &f.q},
                   {"owner", &f.owner},
                   {"ns", &f.ns},
                   {"status", &f.status},
                   {"topic", &f.topic},
                   {"scope", &f.scope},
                   {"sort", &f.sort}});
}

std::string task_filter_query(const TaskFilter& f) {
  // A filter need not come from the parser, so "open" is dropped here too; otherwise a filter
  // holding only that state would not count as the default.
  std::optional<std::string> state = f.state == "open" ? std::nullopt : f.state;
  std::optional<std::string> mine = f.mine ? std::optional<std::string>("1") : std::nullopt;
  return query_of({{"q", &f.q}, {"state", &state}, {"type", &f.type}, {"tag", &f.tag}, {"mine", &mine}});
}

db::ApiResult<void> changeset_view_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                        std::string_view action, std::string_view name, std::string_view query) {
  return view_form(conn, caller, project, "changesets", action, name, query, parse_saved_changeset_filter,
                   changeset_filter_is_default, changeset_filter_query);
}

db::ApiResult<void> task_view_form(sql::Conn& conn, const db::Caller& caller, std::string_view project,
                                   std::string_view action, std::string_view name, std::string_view query) {
  return view_form(conn, caller, project, "tasks", action, name, query, parse_saved_task_filter,
                   task_filter_is_default, task_filter_query);
}

}  // namespace trov::pages
