/*
 * Holds small helpers that share no state with one another; most turn values into text or labels.
 * Three carry more logic: group_labels follows stacking links through a list,
 * tree_entry_at_revision reads file entries through a memo the caller keeps, and
 * ExportBodyStream::next remembers between calls whether the file has ended. Failures come back as
 * error values for the caller to pass on.
 */
#include "server/api/routines.h"

#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/names.h"
#include "core/tree_walk.h"
#include "server/db/topics.h"
#include "server/api/helpers.h"

namespace trov::pages {

namespace {

// gmtime_r fills the local struct, whereas gmtime would share one static buffer between threads.
std::tm utc(std::chrono::sys_seconds t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string rfc3339(std::chrono::sys_seconds t) { return format_rfc3339(t.time_since_epoch().count()); }

std::string month_day(const std::tm& tm) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and so indexes the table directly, while tm_mday counts from 1 and is
  // printed unpadded.
  return fmt::format("{} {}", months[tm.tm_mon], tm.tm_mday);
}

}  // namespace

std::vector<PaceBucket> pace_buckets(std::chrono::sys_seconds origin, std::chrono::seconds step, std::string_view unit,
                                     uint64_t first, uint64_t last) {
  std::vector<PaceBucket> out;
  // The range is half-open, so `first` equal to `last` gives no buckets. With an origin of Mar 1
  // 00:00 and a step of one day, index 6 runs from Mar 7 to Mar 8; each end is the start of the
  // next index.
  for (uint64_t i = first; i < last; ++i) {
    auto start = origin + step * static_cast<int64_t>(i);
    std::tm tm = utc(start);
    // `unit` picks only the label, not the length, so `step` has to agree with it. Any unit other
    // than "day" or "hour" is labelled as a week.
    std::string label = unit == "day"    ? month_day(tm)
                        : unit == "hour" ? fmt::format("{} {:02}:00", month_day(tm), tm.tm_hour)
                                         : "week of " + month_day(tm);
    out.push_back(PaceBucket{rfc3339(start), rfc3339(start + step), std::move(label), 0});
  }
  return out;
}

std::vector<std::string> group_labels(const std::vector<ListedChangeset>& listed,
                                      const std::map<std::string, uint64_t, std::less<>>& topic_counts) {
  std::map<Uuid, size_t> position;
  for (size_t i = 0; i < listed.size(); ++i) position.emplace(listed[i].id, i);
  std::vector<std::string> out;
  for (const ListedChangeset& c : listed) {
    if (c.topic) {
      auto n = topic_counts.find(*c.topic);
      // A topic held by a single listed changeset, or absent from the counts, falls through to the
      // stack label.
      if (n != topic_counts.end() && n->second > 1) {
        out.push_back(fmt::format("topic {}", *c.topic));
        continue;
      }
    }
    size_t at = position.at(c.id);
    std::set<size_t> visited{at};
    // Follows `after` down until it is unset or leads outside the list. If A (position 0) is on B
    // (1) and B on C (2), all three end at 2 and share "stack 2". `visited` ends the walk if the
    // links form a loop.
    for (;;) {
      const auto& after = listed[at].after;
      if (!after) break;
      auto below = position.find(*after);
      if (below == position.end() || !visited.insert(below->second).second) break;
      at = below->second;
    }
    out.push_back(fmt::format("stack {}", at));
  }
  return out;
}

}  // namespace trov::pages

namespace trov::api {

std::vector<std::pair<std::string, std::string>> collect_short_id_titles(const std::vector<db::ChangesetRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows) out.emplace_back(short_id(r.id.to_string()), r.title);
  return out;
}

}  // namespace trov::api

namespace trov::db {

std::string role_display_name(Role level, const std::optional<std::string>& custom_role) {
  return custom_role ? *custom_role : std::string(role_name(level));
}

}  // namespace trov::db

namespace trov::ops {

std::expected<std::optional<FileRef>, ApiError> tree_entry_at_revision(sql::Conn& conn, const Store& store,
                                                                       int64_t project_id, uint64_t seq,
                                                                       std::string_view path, RevisionEntries& memo) {
  // The memo's keys hold the revision but not the project, so one memo must serve a single project
  // and store.
  auto key = std::pair(seq, std::string(path));
  if (auto known = memo.entries.find(key); known != memo.entries.end()) return known->second;
  auto tree = memo.trees.find(seq);
  if (tree == memo.trees.end()) {
    // Refused before the cast below, because a larger value would turn negative as int64_t.
    if (seq > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(api::not_found(fmt::format("mainline has no revision {}", seq)));
    Hash id = TROV_TRY(db::mainline_tree_at(conn, project_id, static_cast<int64_t>(seq)));
    tree = memo.trees.emplace(seq, id).first;
  }
  auto entry = object::entry_at_path(store, tree->second, path);
  if (!entry) return std::unexpected(api::from_store_error(entry.error()));
  // A path missing from the tree is remembered too, as an empty optional. Errors return earlier
  // and are not stored, so a later call tries again.
  memo.entries.emplace(std::move(key), *entry);
  return *entry;
}

std::string need_label(const Uuid& asked, const Uuid& has_need, std::string_view need) {
  if (asked == has_need) return std::string(need);
  return fmt::format("{} first", api::short_id(has_need.to_string()));
}

std::string parent_version_text(std::optional<uint32_t> parent_version) {
  return parent_version ? std::to_string(*parent_version) : "nothing";
}

std::vector<std::string> changeset_lines(const std::vector<db::ChangesetRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(fmt::format("\nchangeset {}", api::short_id(r.id.to_string())));
  return out;
}

}  // namespace trov::ops

namespace trov::tasks {

std::expected<std::vector<std::string>, ApiError> check_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& t : tags) {
    // The first bad tag discards those already checked, so the caller gets the full list or an
    // error. Order and duplicates are kept.
    auto checked = check_tag(t);
    if (!checked) return std::unexpected(api::with_hint(api::bad_request(checked.error()),
                                                        "tags look like `cli`, `web-ui` or `perf`"));
    out.push_back(std::move(*checked));
  }
  return out;
}

std::string someone_else() { return "someone else"; }

}  // namespace trov::tasks

namespace trov::images {

ApiError upload_rejected(std::string message) {
  return api::with_hint(api::bad_request(std::move(message)), "Upload a PNG, JPEG, GIF or WebP picture of up to 10 MB.");
}

}  // namespace trov::images

namespace trov::conflicts {

std::strong_ordering order_by_name(const Uuid& a, const Uuid& b, const std::map<Uuid, std::string>& names) {
  // `at` throws for an id without a name. Equal names fall back to the ids, so two different
  // changesets do not compare as equal and a sort has one outcome.
  if (auto by_name = names.at(a) <=> names.at(b); by_name != 0) return by_name;
  return a <=> b;  // the bytes compare as two big-endian halves
}

}  // namespace trov::conflicts

namespace trov::transfer {

// A file of 300000 bytes gives chunks of 262144 and 37856, then nothing. The stream does not close
// `file_`; that stays with the caller.
std::expected<std::optional<std::string>, std::error_code> ExportBodyStream::next() {
  if (done_) return std::optional<std::string>();
  std::string chunk(kChunk, '\0');
  size_t n = std::fread(chunk.data(), 1, chunk.size(), file_);
  if (n == 0) {
    // Set before the error test, so a read error is reported once and later calls answer with the
    // end of the stream. Bytes read before an error are still handed out, since only an empty read
    // gets here.
    done_ = true;
    // EIO stands in when errno is 0, because an error_code of 0 would mean success.
    if (std::ferror(file_)) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    return std::optional<std::string>();
  }
  chunk.resize(n);
  return std::optional<std::string>(std::move(chunk));
}

}  // namespace trov::transfer
