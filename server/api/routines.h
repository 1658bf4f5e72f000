#pragma once

// Small routines that operations of several parts of the server call for one
// step each: time buckets and group labels of listed changesets, short ids
// with titles, task tags, refusals of pictures, the order of conflicting
// changesets, and the chunked reading of an export file.

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_change.h"
#include "core/roles.h"
#include "core/store.h"
#include "core/uuid.h"
#include "server/api/error.h"
#include "server/db/changesets.h"

namespace trov::pages {

struct PaceBucket {
  std::string start;  // RFC 3339, UTC, whole seconds
  std::string end;
  std::string label;
  uint64_t count = 0;
  bool operator==(const PaceBucket&) const = default;
};

// One bucket per index of [first, last): starting at origin + step × index,
// labelled "Mar 7" (unit "day"), "Mar 7 09:00" ("hour") or "week of Mar 7".
std::vector<PaceBucket> pace_buckets(std::chrono::sys_seconds origin, std::chrono::seconds step, std::string_view unit,
                                     uint64_t first, uint64_t last);

struct ListedChangeset {
  Uuid id;
  std::optional<std::string> topic;
  std::optional<Uuid> after;  // the changeset it is stacked on
};

// "topic {}" for a changeset whose topic more than one listed changeset
// holds (the counts hold every topic name of the list); otherwise "stack {}"
// with the list position of the lowest listed changeset below it.
std::vector<std::string> group_labels(const std::vector<ListedChangeset>& listed,
                                      const std::map<std::string, uint64_t, std::less<>>& topic_counts);

}  // namespace trov::pages

namespace trov::api {

// The short id (8 characters) and title of each changeset, in order.
std::vector<std::pair<std::string, std::string>> collect_short_id_titles(const std::vector<db::ChangesetRow>& rows);

}  // namespace trov::api

namespace trov::db {

// A member's role as shown: the custom role's name, else "viewer",
// "developer" or "admin".
std::string role_display_name(Role level, const std::optional<std::string>& custom_role);

}  // namespace trov::db

namespace trov::ops {

// Whether the text form of `value` (an id) begins with `prefix`.
template <class T>
bool starts_with_display(const T& value, std::string_view prefix) {
  return value.to_string().starts_with(prefix);
}
// The landing need of `asked`: the need itself when `has_need` is `asked`,
// else "<short id> first" of the changeset below it that has the need.
std::string need_label(const Uuid& asked, const Uuid& has_need, std::string_view need);
// The version an edit was based on, or "nothing".
std::string parent_version_text(std::optional<uint32_t> parent_version);

// The file entries of mainline revisions read during one operation: each
// revision's tree id is looked up once, and an entry already found is
// answered as it is.
struct RevisionEntries {
  std::map<uint64_t, Hash> trees;
  std::map<std::pair<uint64_t, std::string>, std::optional<FileRef>, std::less<>> entries;
};
// The entry at `path` in the tree of revision `seq`; none for a missing path.
std::expected<std::optional<FileRef>, ApiError> tree_entry_at_revision(sql::Conn& conn, const Store& store,
                                                                       int64_t project_id, uint64_t seq,
                                                                       std::string_view path, RevisionEntries& memo);

// "\nchangeset <short id>" for each changeset, in order: the lines the
// landing texts list changesets with.
std::vector<std::string> changeset_lines(const std::vector<db::ChangesetRow>& rows);

}  // namespace trov::ops

namespace trov::tasks {

// The normalised tags in order, or 400 with the first refusal.
std::expected<std::vector<std::string>, ApiError> check_tags(const std::vector<std::string>& tags);
// Stands in for a claimer or assignee whose name is not recorded.
std::string someone_else();

}  // namespace trov::tasks

namespace trov::images {

ApiError upload_rejected(std::string message);

}  // namespace trov::images

namespace trov::conflicts {

// By name (bytes, a prefix first), then by id. Both ids must be in `names`.
std::strong_ordering order_by_name(const Uuid& a, const Uuid& b, const std::map<Uuid, std::string>& names);

}  // namespace trov::conflicts

namespace trov::transfer {

// An export file read in chunks of 256 KiB: the next chunk, nothing at the
// end, or the read error (which ends the stream).
class ExportBodyStream {
 public:
  static constexpr size_t kChunk = 262144;
  explicit ExportBodyStream(std::FILE* file) : file_(file) {}
  std::expected<std::optional<std::string>, std::error_code> next();

 private:
  std::FILE* file_;
  bool done_ = false;
};
inline ExportBodyStream export_body_stream(std::FILE* file) { return ExportBodyStream(file); }

}  // namespace trov::transfer
