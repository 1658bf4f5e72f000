/*
 * Stores and finds a project's topics, follows the order between them, and reads mainline
 * revisions. New topics are written as log records through apply_log_record, which hands them to
 * an installed hook or else inserts the row itself. User text goes through resolve_topic, which
 * tries a full id, then a name, then an id prefix; topic_by_name_or_create falls back to
 * create_topic when nothing matches. The dependency functions read topic_deps, where a row says
 * that topic_id comes after after_id. Lookups are limited to one project, except
 * topic_has_open_changesets, which goes by topic id alone.
 */
#include "server/db/topics.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/names.h"
#include "core/quote.h"
#include "server/db/decoders.h"
#include "server/db/rows.h"

namespace trov::db {

using sql::DbError;
using sql::DbResult;

namespace {

// decode_row_topic reads these columns by position, so the two must change together.
constexpr const char* TOPIC_SELECT = "SELECT id, name, description, land_together, created_at FROM topics";

// Guards apply_hook, which may be replaced while other threads apply records.
std::mutex hook_mutex;
ApplyLogRecordFn apply_hook;

// Code points of a UTF-8 text; bytes of a broken sequence count one each.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The high bits of the first byte give the sequence length. 0 marks a byte that can't start a
    // sequence; such a byte, or a sequence cut off by the end of the text, is taken as a single
    // byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each following byte adds its low 6 bits. For C3 A9, 3 becomes 192 after the shift, and
    // adding 41 gives 233, which is é.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The clause is pasted into the SQL as it stands, so it must be fixed text, with user values
// passed in params.
DbResult<std::vector<TopicRow>> topics_where(sql::Conn& conn, std::string_view where, sql::Params params) {
  return sql::query_all(conn, fmt::format("{} {}", TOPIC_SELECT, where), std::move(params), decode_row_topic);
}

// Eight characters are enough for the prefix search in resolve_topic, which needs at least four.
std::string short8(const Uuid& id) { return id.to_string().substr(0, 8); }

}  // namespace

DbResult<TopicRow> decode_row_topic(const sql::Row& r) {
  TopicRow t;
  t.id = TROV_TRY(get_uuid_or_nil(r, 0));
  t.name = TROV_TRY(r.get_string(1));
  t.description = TROV_TRY(r.get_string(2));
  t.land_together = TROV_TRY(r.get_bool(3));
  t.created_at = TROV_TRY(r.get_string(4));
  return t;
}

// Length is counted in code points after trimming, so 200 letters é pass although they take 400
// bytes. Control characters, including DEL and 128 to 159, are refused inside the name. Callers
// must store the returned text, not their input, since later lookups trim as well.
ApiResult<std::string> check_topic_name(std::string_view text) {
  std::string_view t = trim_white_space(text);
  auto cps = code_points(t);
  bool ok = !cps.empty() && cps.size() <= 200;
  for (char32_t c : cps)
    if (c < 32 || (c >= 127 && c <= 159)) ok = false;
  if (!ok) return std::unexpected(bad_request("a topic name is 1 to 200 printable characters"));
  return std::string(t);
}

void set_apply_log_record(ApplyLogRecordFn fn) {
  std::lock_guard lock(hook_mutex);
  apply_hook = std::move(fn);
}

DbResult<void> apply_log_record(sql::Conn& conn, int64_t project_id, const codec::LogRecord& record) {
  ApplyLogRecordFn hook;
  {
    // The hook is copied under the lock and called after it is released, so a slow hook does not
    // hold up other threads, and one that calls set_apply_log_record does not deadlock.
    std::lock_guard lock(hook_mutex);
    hook = apply_hook;
  }
  if (hook) return hook(conn, project_id, record);
  // Without a hook, a saved topic is the one record kind handled; others are an error, so that
  // they are not dropped silently.
  const auto* topic = std::get_if<codec::TopicSaved>(&record);
  if (!topic) return std::unexpected(DbError::other("this build cannot apply that log record yet"));
  // ?6 and ?7 are used twice: a new topic starts with its updater and update time equal to its
  // creator and creation time.
  TROV_TRY(conn.execute(
      "INSERT INTO topics (id, project_id, name, description, land_together, created_by, created_at, updated_by, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6, ?7)",
      {topic->topic_id.to_string(), project_id, topic->name, topic->description, int64_t(topic->land_together),
       topic->user_id, topic->created_at}));
  return {};
}

// Names are not checked for duplicates here, which is why resolve_topic must cope with several
// topics of one name. The returned row is built from the record, not read back.
ApiResult<TopicRow> create_topic(sql::Conn& conn, int64_t project_id, const Caller& caller, std::string_view name,
                                 std::string_view description, bool land_together) {
  std::string trimmed = TROV_TRY(check_topic_name(name));
  codec::TopicSaved rec;
  rec.topic_id = Uuid::new_v4();
  rec.name = trimmed;
  rec.description = std::string(description);
  rec.land_together = land_together;
  rec.user_id = caller.user_id;
  rec.persona_id = caller.persona_id;
  rec.created_at = format_now_rfc3339();
  TROV_TRY(api(apply_log_record(conn, project_id, codec::LogRecord(rec))));
  return TopicRow{rec.topic_id, rec.name, rec.description, land_together, rec.created_at};
}

ApiResult<std::optional<Uuid>> topic_by_name_or_create(sql::Conn& conn, int64_t project_id, const Caller& caller,
                                                       std::string_view text) {
  // Blank text means no topic and is not an error. An ambiguous name is passed on as a refusal
  // instead of adding one more topic with that name.
  if (trim_white_space(text).empty()) return std::optional<Uuid>();
  auto found = TROV_TRY(resolve_topic(conn, project_id, text));
  if (found) return std::optional<Uuid>(found->id);
  TopicRow made = TROV_TRY(create_topic(conn, project_id, caller, text, "", true));
  return std::optional<Uuid>(made.id);
}

ApiResult<std::optional<TopicRow>> resolve_topic(sql::Conn& conn, int64_t project_id, std::string_view text) {
  std::string t(trim_white_space(text));
  // Text that parses as a full id is settled here, found or not, and is not tried as a name.
  if (auto id = Uuid::parse(t)) {
    auto rows = TROV_TRY(api(topics_where(conn, "WHERE project_id = ?1 AND id = ?2", {project_id, id->to_string()})));
    if (rows.empty()) return std::optional<TopicRow>();
    return std::optional<TopicRow>(std::move(rows.front()));
  }
  auto named = TROV_TRY(
      api(topics_where(conn, "WHERE project_id = ?1 AND name = ?2 ORDER BY created_at DESC", {project_id, t})));
  if (named.size() == 1) return std::optional<TopicRow>(std::move(named.front()));
  if (named.size() > 1) {
    // Among topics sharing a name, the single one with open changesets wins. With none or several
    // open, the refusal lists the short ids so the user can choose. The pointers stay valid
    // because named is not changed meanwhile.
    std::vector<const TopicRow*> open;
    for (const TopicRow& r : named)
      if (topic_has_open_changesets(conn, r.id)) open.push_back(&r);
    if (open.size() == 1) return std::optional<TopicRow>(*open.front());
    std::vector<std::string> ids;
    for (const TopicRow& r : named) ids.push_back(short8(r.id));
    return std::unexpected(refusal(409, "ambiguous",
                                   fmt::format("{} topics are called {}", named.size(), trov::quoted(t)),
                                   fmt::format("name one by its id: {}", fmt::join(ids, ", "))));
  }
  // Names were tried first, so a topic called "beef" wins over an id starting with beef. The
  // character check also keeps the LIKE wildcards % and _ out of the pattern below.
  if (t.size() < 4 || t.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
    return std::optional<TopicRow>();
  std::string prefix = t;
  for (char& ch : prefix)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  // || binds tighter than LIKE, so "3F2A" searches for '3f2a%'.
  auto rows = TROV_TRY(api(topics_where(conn, "WHERE project_id = ?1 AND id LIKE ?2 || '%'", {project_id, prefix})));
  if (rows.empty()) return std::optional<TopicRow>();
  if (rows.size() == 1) return std::optional<TopicRow>(std::move(rows.front()));
  return std::unexpected(refusal(409, "ambiguous", fmt::format("{} topics have ids starting {}", rows.size(), t),
                                 "give more of the id"));
}

// Open means active or conflicted, the same states topic_changeset_ids selects; keep the two lists
// in step. A failed lookup also gives false.
bool topic_has_open_changesets(sql::Conn& conn, const Uuid& topic) {
  auto r = conn.attempt([&] {
    return exists(conn, "SELECT 1 FROM changesets WHERE topic_id = ?1 AND state IN ('active', 'conflicted')",
                  {topic.to_string()});
  });
  return r && *r;
}

ApiResult<std::vector<Uuid>> topic_changeset_ids(sql::Conn& conn, int64_t project_id, const Uuid& topic) {
  auto texts = TROV_TRY(api(sql::query_all(
      conn,
      "SELECT id FROM changesets WHERE project_id = ?1 AND topic_id = ?2 AND state IN ('active', 'conflicted') "
      "ORDER BY created_at",
      {project_id, topic.to_string()}, sql::decode_text)));
  std::vector<Uuid> out;
  // Ids that do not parse are left out, so the result can be shorter than the row count.
  for (const std::string& s : texts)
    if (auto u = Uuid::parse(s)) out.push_back(*u);
  return out;
}

// The statement must take the project as ?1 and the topic as ?2, and return an id and a name. Each
// topic found costs one more query for its open changesets.
ApiResult<std::vector<TopicDep>> topic_deps_with_changesets(sql::Conn& conn, int64_t project_id,
                                                            std::string_view statement, const Uuid& topic) {
  auto rows = TROV_TRY(api(sql::query_all(conn, statement,
                                                                         {project_id, topic.to_string()},
                                                                         decode_row_two_texts)));
  std::vector<TopicDep> out;
  for (auto& [id, name] : rows) {
    auto u = Uuid::parse(id);
    if (!u) continue;
    out.push_back(TopicDep{*u, std::move(name), TROV_TRY(topic_changeset_ids(conn, project_id, *u))});
  }
  return out;
}

// Gives the topics this one directly follows. If B comes after A, asking for B returns A.
ApiResult<std::vector<TopicDep>> topic_deps_after(sql::Conn& conn, int64_t project_id, const Uuid& topic) {
  return topic_deps_with_changesets(conn, project_id,
                                    "SELECT t.id, t.name FROM topic_deps d JOIN topics t ON t.id = d.after_id "
                                    "WHERE d.project_id = ?1 AND d.topic_id = ?2 ORDER BY d.created_at, t.name",
                                    topic);
}

// The same rows read the other way: asking for A returns B.
ApiResult<std::vector<TopicDep>> topic_deps_before(sql::Conn& conn, int64_t project_id, const Uuid& topic) {
  return topic_deps_with_changesets(conn, project_id,
                                    "SELECT t.id, t.name FROM topic_deps d JOIN topics t ON t.id = d.topic_id "
                                    "WHERE d.project_id = ?1 AND d.after_id = ?2 ORDER BY d.created_at, t.name",
                                    topic);
}

// Walks the after_id links depth first, so indirect order counts: with C after B and B after A, C
// comes after A. The target is compared on links, not on the start, so a topic comes after itself
// only if a cycle leads back to it.
ApiResult<bool> topic_comes_after(sql::Conn& conn, int64_t project_id, const Uuid& from, const Uuid& to) {
  std::vector<Uuid> stack{from};
  std::set<Uuid> visited;
  while (!stack.empty()) {
    Uuid t = stack.back();
    stack.pop_back();
    // A topic can be pushed twice when two paths meet at it. Skipping visited ones avoids repeated
    // queries and lets the walk end even on a cycle.
    if (!visited.insert(t).second) continue;
    auto afters = TROV_TRY(api(sql::query_all(
        conn, "SELECT after_id FROM topic_deps WHERE project_id = ?1 AND topic_id = ?2", {project_id, t.to_string()},
        sql::decode_text)));
    for (const std::string& a : afters) {
      auto u = Uuid::parse(a);
      if (!u) continue;
      if (*u == to) return true;
      stack.push_back(*u);
    }
  }
  return false;
}

// ------------------------------------------------------------ mainline

DbResult<Tip> decode_row_tip(const sql::Row& r) {
  Tip t;
  Bytes tree = TROV_TRY(r.get_blob(1));
  t.seq = TROV_TRY(r.get_i64(0));
  auto h = hash::from_slice(tree);
  // Bytes that do not form a hash are reported as a conversion error on column 1, the tree.
  if (!h) return std::unexpected(DbError::conversion(1, h.error().display()));
  t.tree = *h;
  t.created_at = TROV_TRY(r.get_string(2));
  return t;
}

// The tip is the row with the highest seq. A project without mainline rows gives the
// QueryReturnedNoRows error, not an empty Tip.
DbResult<Tip> mainline_tip(sql::Conn& conn, int64_t project_id) {
  return sql::query_row(conn, "SELECT seq, tree, created_at FROM mainline WHERE project_id = ?1 ORDER BY seq DESC LIMIT 1",
                        {project_id}, decode_row_tip);
}

ApiResult<Hash> mainline_tree_at(sql::Conn& conn, int64_t project_id, int64_t seq) {
  auto tree = sql::query_row(conn, "SELECT tree FROM mainline WHERE project_id = ?1 AND seq = ?2", {project_id, seq},
                             sql::decode_bytes);
  if (!tree) {
    // A missing revision is the caller's mistake and gives 404; other database errors, and a
    // stored tree that is no hash, are internal.
    if (tree.error().kind() == DbError::Kind::QueryReturnedNoRows)
      return std::unexpected(refusal(404, "not_found", fmt::format("mainline has no revision {}", seq)));
    return std::unexpected(internal(std::move(tree).error()));
  }
  auto h = hash::from_slice(*tree);
  if (!h) return std::unexpected(refusal(500, "internal", "internal error: " + h.error().display()));
  return *h;
}

}  // namespace trov::db
