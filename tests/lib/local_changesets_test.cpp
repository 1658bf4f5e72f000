#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/hash.h"
#include "core/json.h"
#include "core/file_change_json.h"
#include "core/json_record.h"
#include "lib/local/changesets.h"
#include "core/sqlite.h"
#include "lib/local/store.h"
#include "lib/local/gc.h"
#include "tests/core/graph_fixture.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

using local::LocalChangeset;
using testing_local::open_fresh;
using testing_local::query_int;
using testing_local::query_text;
using testing_local::TempDir;

Uuid uuid(const char* text) { return *Uuid::parse(text); }

LocalChangeset sample() {
  LocalChangeset c;
  c.id = uuid("0123abcd-0000-4000-8000-000000000001");
  c.title = "Fix the parser";
  c.base_seq = 7;
  c.state = "active";
  c.updated_at = "2026-01-02T03:04:05Z";
  return c;
}

TEST(LocalChangesetJson, WritesEveryFieldInOrder) {
  LocalChangeset c = sample();
  EXPECT_EQ(local::changeset_json(c),
            R"({"id":"0123abcd-0000-4000-8000-000000000001","title":"Fix the parser","description":"","topic":null,)"
            R"("namespace":null,"owner":null,"base_seq":7,"changes":[],"server_version":null,"dirty":false,)"
            R"("state":"active","conflicts":[],"diverged":null,"updated_at":"2026-01-02T03:04:05Z","after":null})");
  c.draft = false;
  c.note = "n";
  c.after = uuid("0123abcd-0000-4000-8000-000000000002");
  c.server_version = 3;
  FileChange fc;
  fc.path = "a.txt";
  fc.new_ = FileRef{testing_graph::id(1), false, false, std::nullopt};
  c.changes.push_back(fc);
  std::string text = local::changeset_json(c);
  EXPECT_NE(text.find(R"("after":"0123abcd-0000-4000-8000-000000000002","draft":false,"note":"n"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("changes":[{"path":"a.txt","old":null,"new":{"blob":")"), std::string::npos) << text;
  auto back = local::read_changeset_from_str(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
  auto bytes = local::read_changeset_from_bytes(text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, c);
  // The value form has the same fields and omissions.
  EXPECT_EQ(json::to_string(local::changeset_value(c)), text);
}

// A long list of changes is written in parts: the text is the one
// json::write gives, appended after what the text held, at every length
// around the parts' edges.
TEST(LocalChangesetJson, ChangesWrittenInPartsAreTheOneText) {
  for (size_t n : {0, 1, 511, 512, 513, 1024, 1500}) {
    std::vector<FileChange> changes;
    for (size_t i = 0; i < n; ++i) {
      FileChange c;
      c.path = "dir/f" + std::to_string(i);
      c.new_ = FileRef{hash::blob_id(c.path), i % 7 == 0, false, std::nullopt};
      if (i % 3 == 0) c.old = FileRef{hash::blob_id("old"), false, false, std::nullopt};
      changes.push_back(std::move(c));
    }
    std::string text = "{\"head\":1,\"changes\":";
    const std::string want = text + json::to_json(changes);
    local::append_changes_json(text, changes);
    EXPECT_EQ(text, want) << n << " changes";
  }
}

// Given the text of earlier changes, the changes that are earlier ones
// take their bytes from it: the text is still the one json::write gives,
// whatever changed between the two lists, and a text that is not of those
// changes is not taken from.
TEST(LocalChangesetJson, ChangesTakenFromAnEarlierTextAreTheOneText) {
  auto change = [](size_t i, const std::string& content) {
    FileChange c;
    c.path = i == 700 ? "dir/with \"quote\" and \\ " + std::to_string(i) : fmt::format("dir/f{:05}", i);
    c.new_ = FileRef{hash::blob_id(content), i % 7 == 0, false, std::nullopt};
    if (i % 3 == 0) c.old = FileRef{hash::blob_id("old"), false, false, std::nullopt};
    if (i % 11 == 0) c.ops = {hash::blob_id("op" + std::to_string(i))};
    return c;
  };
  std::vector<FileChange> was;
  for (size_t i = 0; i < 1500; ++i) was.push_back(change(i, "v1"));
  std::sort(was.begin(), was.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  const std::string was_json = json::to_json(was);
  const local::ChangesText earlier{&was, was_json};
  using Edit = std::function<void(std::vector<FileChange>&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"the same", [](auto&) {}},
      {"one edited", [&](auto& l) { l[750] = change(750, "v2"); }},
      {"the first and last edited", [&](auto& l) {
         l.front().new_->exec = !l.front().new_->exec;
         l.back().ops.clear();
       }},
      {"one added, one gone", [&](auto& l) {
         l.erase(l.begin() + 100);
         l.insert(l.begin() + 1200, change(1200, "new"));
         l[1200].path = l[1199].path + "a";
       }},
      {"a long run written", [&](auto& l) {
         for (size_t i = 200; i < 1400; ++i) l[i] = change(i, "v3");
       }},
      {"every other one", [&](auto& l) {
         for (size_t i = 0; i < l.size(); i += 2) l[i].old.reset();
       }},
  };
  for (const auto& [what, edit] : cases) {
    std::vector<FileChange> now = was;
    edit(now);
    std::string text = "{\"head\":1,\"changes\":";
    const std::string want = text + json::to_json(now);
    local::append_changes_json(text, now, &earlier);
    EXPECT_EQ(text, want) << what;
  }
  // A text that is not of the earlier changes (other paths, another count,
  // another form) gives nothing to take.
  std::vector<FileChange> others = was;
  others[10].path = "dir/elsewhere";
  std::vector<FileChange> fewer(was.begin(), was.end() - 1);
  const std::string texts[] = {json::to_json(others), json::to_json(fewer), "[" + json::to_json(was) + "]", "[]", ""};
  std::vector<FileChange> now = was;
  now[5] = change(5, "v9");
  for (const std::string& t : texts) {
    const local::ChangesText not_theirs{&was, t};
    std::string text;
    local::append_changes_json(text, now, &not_theirs);
    EXPECT_EQ(text, json::to_json(now)) << t.substr(0, 40);
  }
}

TEST(LocalChangesetJson, ReadingDefaultsAndErrors) {
  auto minimal = local::read_changeset_from_str(
      R"({"state":"landed","title":"t","base_seq":1,"unknown":[1,{"x":2}],"changes":[],)"
      R"("id":"0123abcd-0000-4000-8000-000000000001","updated_at":"u"})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->description, "");
  EXPECT_EQ(minimal->note, "");
  EXPECT_FALSE(minimal->dirty);
  EXPECT_TRUE(minimal->conflicts.empty());
  EXPECT_FALSE(minimal->topic || minimal->namespace_ || minimal->owner || minimal->server_version ||
               minimal->diverged || minimal->after || minimal->draft);
  EXPECT_EQ(local::changeset_json(*minimal).find("unknown"), std::string::npos);

  struct Case {
    const char* json;
    const char* starts;
  } cases[] = {
      {R"({"id":"0123abcd-0000-4000-8000-000000000001","title":"t","base_seq":1,"changes":[],"state":"a"})",
       "missing field `updated_at`"},
      {R"({"id":"0123abcd-0000-4000-8000-000000000001","title":"t","title":"u"})", "duplicate field `title`"},
      {R"({"id":"0123abcd-0000-4000-8000-000000000001","title":"t","base_seq":-1})", "invalid value"},
      {R"({"id":"0123abcd-0000-4000-8000-000000000001","title":"t","base_seq":1,"server_version":4294967296})",
       "invalid value"},
      {R"({"id":"nope"})", "UUID parsing failed: "},
      {R"({"id":"0123abcd-0000-4000-8000-000000000001","title":5})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = local::read_changeset_from_str(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().display().starts_with(c.starts)) << r.error().display();
  }
}

TEST(LocalChangesetTable, SaveGetListFindDelete) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  LocalChangeset a = sample();
  ASSERT_TRUE(local::save_changeset(s, a));
  EXPECT_EQ(a.updated_at, "2026-01-02T03:04:05Z");  // the caller's copy is untouched
  auto got = *local::get_changeset(s, a.id);
  ASSERT_TRUE(got);
  EXPECT_NE(got->updated_at, a.updated_at);
  EXPECT_EQ(got->updated_at.size(), 20u);
  EXPECT_FALSE(*local::get_changeset(s, uuid("0123abcd-0000-4000-8000-0000000000ff")));

  // Rows written directly: equal times keep table order; an unreadable row
  // is left out of the listing but fails get_changeset.
  LocalChangeset b = sample(), c = sample();
  b.id = uuid("0123abce-0000-4000-8000-000000000002");
  c.id = uuid("ffffffff-0000-4000-8000-000000000003");
  b.updated_at = c.updated_at = "2000-01-01T00:00:00Z";
  for (const auto* r : {&c, &b})
    ASSERT_TRUE(local::update_changeset_json(s, "x", "y"));  // no row: nothing happens
  for (const auto* r : {&c, &b}) {
    auto st = *s.conn().prepare("INSERT INTO changesets (id, json) VALUES (?1, ?2)");
    ASSERT_TRUE(st.bind_text(1, r->id.to_string()));
    ASSERT_TRUE(st.bind_text(2, local::changeset_json(*r)));
    ASSERT_TRUE(st.run());
  }
  ASSERT_TRUE(s.conn().exec("INSERT INTO changesets (id, json) VALUES ('0123abcf-0000-4000-8000-000000000004', '{\"id\":1}'),"
                            "('0123-not-a-uuid', '{}')"));
  auto list = *local::list_changesets(s);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, c.id);
  EXPECT_EQ(list[1].id, b.id);
  EXPECT_EQ(list[2].id, a.id);
  auto checked = *local::list_changesets_checked(s);
  EXPECT_EQ(checked.unreadable.size(), 2u);
  auto bad = local::get_changeset(s, uuid("0123abcf-0000-4000-8000-000000000004"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client::Error::Kind::Json);

  EXPECT_EQ(local::find_changeset_ids(s, "0123AB")->size(), 3u);  // the bad id text is left out
  EXPECT_EQ(local::find_changeset_ids(s, "0123abc_")->size(), 3u);
  EXPECT_EQ(local::find_changeset_ids(s, "%0000-4000-8000-000000000003")->size(), 1u);
  EXPECT_TRUE(local::find_changeset_ids(s, "9")->empty());

  EXPECT_EQ(local::changeset_rows(s)->size(), 5u);
  ASSERT_TRUE(local::update_changeset_json(s, "0123-not-a-uuid", "{\"k\":1}"));
  EXPECT_EQ(query_text(s.conn(), "SELECT json FROM changesets WHERE id = '0123-not-a-uuid'"), "{\"k\":1}");

  ASSERT_TRUE(local::delete_changeset(s, a.id));
  ASSERT_TRUE(local::delete_changeset(s, a.id));
  EXPECT_FALSE(*local::get_changeset(s, a.id));
}

// ---------------------------------------------------------------- heads

// A record with every field set, two file changes among them.
LocalChangeset full_sample() {
  LocalChangeset c = sample();
  c.description = "Line one\nline \"two\"";
  c.topic = "aaaaaaaa-0000-4000-8000-000000000001";
  c.namespace_ = "~alice";
  c.owner = "alice";
  c.server_version = 4;
  c.dirty = true;
  c.state = "conflicted";
  c.conflicts = {{"a.txt", "both edited", {testing_graph::id(5)}}};
  c.diverged = 6;
  c.after = uuid("0123abcd-0000-4000-8000-000000000002");
  c.draft = true;
  c.note = "a note";
  for (int i = 1; i <= 2; ++i) {
    FileChange fc;
    fc.path = "dir/f" + std::to_string(i);
    fc.old = FileRef{testing_graph::id(i), false, false, std::nullopt};
    fc.new_ = FileRef{testing_graph::id(10 + i), true, false, testing_graph::id(20 + i)};
    fc.renamed_from = "old/f" + std::to_string(i);
    fc.ops = {testing_graph::id(30 + i)};
    c.changes.push_back(fc);
  }
  return c;
}

LocalChangeset without_changes(LocalChangeset c) {
  c.changes.clear();
  return c;
}

std::optional<LocalChangeset> head_of(const local::LocalStore& s, const Uuid& id) {
  auto h = local::get_changeset_head(s, id);
  EXPECT_TRUE(h) << h.error().display();
  return h ? *h : std::nullopt;
}

bool has_head(sqlite::Connection& c, const Uuid& id) {
  return query_int(c, "SELECT head IS NOT NULL FROM changesets WHERE id = '" + id.to_string() + "'") == 1;
}

TEST(LocalChangesetHeads, StoredHeadReadsAsTheFullText) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const LocalChangeset c = full_sample();
  ASSERT_TRUE(local::save_changeset(s, c));
  const LocalChangeset whole = (*local::get_changeset(s, c.id)).value();
  ASSERT_EQ(whole.changes, c.changes);
  ASSERT_TRUE(has_head(s.conn(), c.id));
  EXPECT_EQ(query_int(s.conn(), "SELECT instr(head, '\"changes\"') FROM changesets"), 0);

  // The head from the column, then (without it) the head read from the text.
  const auto from_column = head_of(s, c.id);
  const auto listed = *local::list_changeset_heads(s);
  const auto texts = *local::list_changeset_texts(s);
  ASSERT_TRUE(s.conn().exec("UPDATE changesets SET head = NULL"));
  const auto from_text = head_of(s, c.id);
  EXPECT_EQ(from_column, without_changes(whole));
  EXPECT_EQ(from_column, from_text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], without_changes(whole));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].head, without_changes(whole));
  EXPECT_EQ(texts[0].json, query_text(s.conn(), "SELECT json FROM changesets"));

  // The column is what is read: a head changed alone shows in the head
  // readers and not in the full reading.
  ASSERT_TRUE(local::save_changeset(s, c));
  ASSERT_TRUE(s.conn().exec("UPDATE changesets SET head = replace(head, 'Fix the parser', 'From the head')"));
  EXPECT_EQ(head_of(s, c.id)->title, "From the head");
  EXPECT_EQ(local::list_changeset_heads(s)->at(0).title, "From the head");
  EXPECT_EQ(local::list_changeset_texts(s)->at(0).head.title, "From the head");
  EXPECT_EQ((*local::get_changeset(s, c.id))->title, "Fix the parser");
  EXPECT_FALSE(head_of(s, uuid("0123abcd-0000-4000-8000-0000000000ff")));
}

TEST(LocalChangesetHeads, WritesOfTheTextAloneNeverLeaveAStaleHead) {
  const LocalChangeset c = full_sample();
  LocalChangeset renamed = c;
  renamed.title = "Renamed by an older client";
  renamed.changes.pop_back();
  const std::string text = local::changeset_json(renamed);
  // How clients from before heads write a record.
  const char* writes[] = {
      "UPDATE changesets SET json = ?2 WHERE id = ?1",
      // A client from before generations, its head unchanged.
      "INSERT INTO changesets (id, head, json) VALUES (?1, (SELECT head FROM changesets WHERE id = ?1), ?2) ON "
      "CONFLICT (id) DO UPDATE SET head = excluded.head, json = excluded.json",
      "INSERT INTO changesets (id, json) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET json = excluded.json",
      "INSERT OR REPLACE INTO changesets (id, json) VALUES (?1, ?2)",
  };
  for (const char* write : writes) {
    SCOPED_TRACE(write);
    TempDir tmp;
    {
      auto s = open_fresh(tmp.path());
      ASSERT_TRUE(local::save_changeset(s, c));
      auto st = *s.conn().prepare(write);
      ASSERT_TRUE(st.bind_text(1, c.id.to_string()));
      ASSERT_TRUE(st.bind_text(2, text));
      ASSERT_TRUE(st.run());
      EXPECT_FALSE(has_head(s.conn(), c.id));
      EXPECT_EQ(head_of(s, c.id), without_changes(renamed));
      EXPECT_EQ(*local::list_changeset_heads(s), std::vector{without_changes(renamed)});
      EXPECT_EQ(local::list_changeset_texts(s)->at(0).head, without_changes(renamed));
    }
    // The next opening gives the row its head again, from the new text.
    auto s = open_fresh(tmp.path());
    EXPECT_TRUE(has_head(s.conn(), c.id));
    ASSERT_TRUE(s.conn().exec("UPDATE changesets SET json = 'not read'"));  // the head alone is read no more
    EXPECT_EQ(local::get_changeset_head(s, c.id).error().kind(), client::Error::Kind::Json);
  }
}

TEST(LocalChangesetHeads, SavingWithTheChangesTextStoresTheSameRow) {
  const LocalChangeset c = full_sample();
  auto stamp = [](std::string text) {  // the times of two saves may differ
    for (size_t at = 0; (at = text.find("\"updated_at\":\"", at)) != std::string::npos;) {
      at += 14;
      text.erase(at, text.find('"', at) - at);
    }
    return text;
  };
  // The changes' text made in the record's own text, from the record or
  // from one whose fields before the changes differ (a retitled record).
  auto made_in_place = [&](const local::LocalStore& s, const LocalChangeset& made_from) {
    local::RecordText text(made_from, 16);
    text.text() += json::to_json(c.changes);
    auto r = local::save_changeset(s, c, text);
    EXPECT_EQ(text.changes_json(), json::to_json(c.changes));
    return r;
  };
  // Finished ahead of the save, for the record saved or for one that
  // differs from it (whose finished text must then stay as it was: others
  // read the changes in it).
  auto finished_ahead = [&](const local::LocalStore& s, const LocalChangeset& finished_for) {
    local::RecordText text(c, 16);
    text.text() += json::to_json(c.changes);
    local::finish_record_text(finished_for, text);
    const std::string finished = text.text();
    const char* changes_at = text.changes_json().data();
    auto r = local::save_changeset(s, c, text);
    EXPECT_EQ(text.text(), finished);
    EXPECT_EQ(text.changes_json().data(), changes_at);
    EXPECT_EQ(text.changes_json(), json::to_json(c.changes));
    return r;
  };
  LocalChangeset retitled = c;
  retitled.title = "Another title, longer than the first";
  const std::function<client::Result<void>(const local::LocalStore&)> saves[] = {
      [&](const local::LocalStore& s) { return local::save_changeset(s, c); },
      [&](const local::LocalStore& s) { return local::save_changeset(s, c, json::to_json(c.changes)); },
      [&](const local::LocalStore& s) { return made_in_place(s, c); },
      [&](const local::LocalStore& s) { return made_in_place(s, retitled); },
      [&](const local::LocalStore& s) { return finished_ahead(s, c); },
      [&](const local::LocalStore& s) { return finished_ahead(s, retitled); },
  };
  std::vector<std::string> rows;
  for (const auto& save : saves) {
    TempDir tmp;
    auto s = open_fresh(tmp.path());
    ASSERT_TRUE(save(s));
    EXPECT_TRUE(has_head(s.conn(), c.id));
    rows.push_back(stamp(query_text(s.conn(), "SELECT head || '|' || json FROM changesets")));
    LocalChangeset back = (*local::get_changeset(s, c.id)).value();
    back.updated_at = c.updated_at;
    EXPECT_EQ(back, c);
  }
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[0]) << "save " << i;
}

// Saving a record frees its earlier text: where the SQLite build zeroes
// freed pages (secure_delete), those of that text are not written as zeros
// too, so that a save writes about its own text to the log; the setting
// stays as it was for every other delete.
TEST(LocalChangesetTable, ASaveWritesItsTextOnceAndLeavesTheConnectionsSettingsAsTheyWere) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  ASSERT_TRUE(s.conn().exec("PRAGMA secure_delete=ON"));
  const int64_t cache = query_int(s.conn(), "PRAGMA cache_size");
  LocalChangeset c = full_sample();
  const FileChange first = c.changes.at(0);
  c.changes.clear();
  for (int i = 0; i < 20000; ++i) {
    FileChange f = first;
    f.path = "dir/file" + std::to_string(i);
    c.changes.push_back(f);
  }
  const size_t text = json::to_json(c).size();
  ASSERT_GT(text, 2u << 20);
  ASSERT_TRUE(local::save_changeset(s, c));
  ASSERT_TRUE(s.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  c.changes.pop_back();
  ASSERT_TRUE(local::save_changeset(s, c));
  const auto wal = std::filesystem::file_size(tmp.path() / "store.db-wal");
  EXPECT_LT(wal, text + text / 2) << "the earlier text's pages were written as zeros";
  EXPECT_EQ(query_int(s.conn(), "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int(s.conn(), "PRAGMA cache_size"), cache);  // a long text goes through a smaller one
  ASSERT_TRUE(s.conn().exec("PRAGMA secure_delete=OFF"));
  ASSERT_TRUE(local::save_changeset(s, c));
  EXPECT_EQ(query_int(s.conn(), "PRAGMA secure_delete"), 0);
  EXPECT_EQ(query_int(s.conn(), "PRAGMA cache_size"), cache);
  LocalChangeset back = (*local::get_changeset(s, c.id)).value();
  back.updated_at = c.updated_at;
  EXPECT_EQ(back, c);
  // A save that fails puts them back as well.
  ASSERT_TRUE(s.conn().exec("PRAGMA secure_delete=ON"));
  ASSERT_TRUE(s.conn().exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.changesets BEGIN SELECT RAISE(ABORT, "
                            "'refused'); END"));
  c.changes.pop_back();
  EXPECT_FALSE(local::save_changeset(s, c));
  EXPECT_EQ(query_int(s.conn(), "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int(s.conn(), "PRAGMA cache_size"), cache);
}

TEST(LocalChangesetHeads, ReadingKnowingTheChangesTakesThemOnlyWhenTheTextHoldsThem) {
  const LocalChangeset c = full_sample();
  const std::string text = json::to_json(c.changes);
  // Changes given as the caller holds them: the same ones, and others of
  // the same JSON length (the row must not be believed on its length).
  std::vector<FileChange> same = c.changes, other = c.changes;
  std::swap(other[0].new_, other[1].new_);
  ASSERT_EQ(json::to_json(other).size(), text.size());
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  ASSERT_TRUE(local::save_changeset(s, c));
  const LocalChangeset stored = (*local::get_changeset(s, c.id)).value();

  auto knowing = [&](std::string_view json, const std::vector<FileChange>& changes) {
    auto r = local::get_changeset_knowing(s, c.id, json, changes);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(knowing(text, same), stored);
  EXPECT_EQ(knowing(json::to_json(other), other), stored);  // read from the row
  EXPECT_FALSE(knowing(text, same).value().changes.empty());
  // A row whose head is gone (its text written alone) or whose text is
  // another's is read whole.
  LocalChangeset renamed = c;
  renamed.title = "Written alone";
  ASSERT_TRUE(local::update_changeset_json(s, c.id.to_string(), local::changeset_json(renamed)));
  EXPECT_EQ(knowing(text, same), renamed);
  ASSERT_TRUE(local::save_changeset(s, c));
  ASSERT_TRUE(s.conn().exec("UPDATE changesets SET head = replace(head, 'Fix the parser', 'From the head')"));
  EXPECT_EQ(knowing(text, same)->title, "Fix the parser");
  EXPECT_FALSE(local::get_changeset_knowing(s, uuid("0123abcd-0000-4000-8000-0000000000ff"), text, same).value());

  // A text of several pieces as it is compared: one that differs only near
  // its end is not believed either.
  LocalChangeset large = full_sample();
  large.id = uuid("0123abcd-0000-4000-8000-0000000000aa");
  while (large.changes.size() < 3000) {
    FileChange fc = large.changes[large.changes.size() % 2];
    fc.path = "many/f" + std::to_string(large.changes.size());
    fc.new_->blob = testing_graph::id(static_cast<int>(large.changes.size()));
    large.changes.push_back(std::move(fc));
  }
  ASSERT_TRUE(local::save_changeset(s, large));
  std::vector<FileChange> late = large.changes;
  std::swap(late[late.size() - 1].new_, late[late.size() - 3].new_);
  const std::string large_text = json::to_json(large.changes), late_text = json::to_json(late);
  ASSERT_GT(large_text.size(), 3u << 16);
  ASSERT_EQ(late_text.size(), large_text.size());
  auto large_knowing = [&](std::string_view json, const std::vector<FileChange>& changes) {
    return local::get_changeset_knowing(s, large.id, json, changes).value().value();
  };
  EXPECT_EQ(large_knowing(large_text, large.changes).changes, large.changes);
  EXPECT_EQ(large_knowing(late_text, late).changes, large.changes);  // read from the row
}

// A record of a large tree, its text some megabytes long.
LocalChangeset long_record(size_t changes) {
  LocalChangeset c = full_sample();
  c.id = uuid("0123abcd-0000-4000-8000-0000000000bb");
  while (c.changes.size() < changes) {
    FileChange fc = c.changes[c.changes.size() % 2];
    fc.path = "tree/d" + std::to_string(c.changes.size() / 100) + "/f" + std::to_string(c.changes.size());
    fc.new_->blob = testing_graph::id(static_cast<int>(c.changes.size()));
    c.changes.push_back(std::move(fc));
  }
  return c;
}

LocalChangeset read_back(const local::LocalStore& s, const Uuid& id, const std::string& updated_at) {
  LocalChangeset back = local::get_changeset(s, id).value().value();
  back.updated_at = updated_at;
  return back;
}

// A long record is kept by its parts: its row holds their join and cuts,
// every reading gives the record, and saving it again after one edit
// stores a few parts, whether or not the earlier text is known.
TEST(LocalChangesetParts, ALongRecordIsKeptByItsPartsAndReadsWhole) {
  TempDir tmp, plain_dir;
  auto s = open_fresh(tmp.path());
  LocalChangeset c = long_record(20000);
  ASSERT_GT(local::changeset_json(c).size(), 2u << 20);
  ASSERT_TRUE(local::save_changeset(s, c));
  EXPECT_EQ(query_text(s.conn(), "SELECT typeof(json) FROM changesets"), "blob");
  EXPECT_EQ(query_text(s.conn(), "SELECT typeof(cuts) FROM changesets"), "blob");
  EXPECT_LT(query_int(s.conn(), "SELECT length(json) FROM changesets"), 64 * 1024);
  const LocalChangeset stored = (*local::get_changeset(s, c.id)).value();
  EXPECT_EQ(read_back(s, c.id, c.updated_at), c);
  EXPECT_EQ(local::list_changesets(s).value().at(0), stored);
  LocalChangeset head = stored;
  head.changes.clear();
  EXPECT_EQ(local::list_changeset_heads(s).value().at(0), head);
  EXPECT_EQ(local::changeset_rows(s).value().at(0).second, local::changeset_json(stored));
  // A short record stays a text.
  LocalChangeset small = sample();
  ASSERT_TRUE(local::save_changeset(s, small));
  EXPECT_EQ(query_text(s.conn(), "SELECT typeof(json) FROM changesets WHERE id = '" + small.id.to_string() + "'"),
            "text");

  // One edit, saved as record does: knowing the row, and plainly.
  const std::string text = json::to_json(c.changes);
  std::optional<local::KnownText> known;
  ASSERT_TRUE(local::get_changeset_knowing(s, c.id, text, {}, &known).value());
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->joined.empty());
  EXPECT_GT(known->parts.ends.size(), 10u);
  LocalChangeset edited = c;
  edited.changes[12345].new_->blob = testing_graph::id(999999);
  const int64_t before = query_int(s.conn(), "SELECT count(*) FROM objects");
  local::RecordText made(edited, text.size());
  made.text() = std::string(made.text()) + json::to_json(edited.changes);
  ASSERT_TRUE(local::save_changeset(s, edited, made, &*known));
  EXPECT_LE(query_int(s.conn(), "SELECT count(*) FROM objects") - before, 5);
  EXPECT_EQ(read_back(s, c.id, c.updated_at), edited);
  auto plain = open_fresh(plain_dir.path());
  ASSERT_TRUE(local::save_changeset(plain, edited, made));
  EXPECT_EQ(query_text(plain.conn(), "SELECT hex(json) || hex(cuts) FROM changesets"),
            query_text(s.conn(), "SELECT hex(json) || hex(cuts) FROM changesets WHERE id = '" + c.id.to_string() + "'"));
}

// The row is believed to hold the changes given only when its parts are
// theirs: changes of the same length are read from the row, and a row
// without its cuts (copied from another store) is cut again to be checked.
TEST(LocalChangesetParts, KnowingALongRecordChecksItsParts) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const LocalChangeset c = long_record(20000);
  ASSERT_TRUE(local::save_changeset(s, c));
  std::vector<FileChange> other = c.changes;
  std::swap(other[15000].new_, other[15002].new_);
  const std::string text = json::to_json(c.changes), other_text = json::to_json(other);
  ASSERT_EQ(other_text.size(), text.size());
  std::optional<local::KnownText> known;
  EXPECT_EQ(local::get_changeset_knowing(s, c.id, other_text, other, &known).value().value().changes, c.changes);
  EXPECT_FALSE(known);
  EXPECT_EQ(local::get_changeset_knowing(s, c.id, text, c.changes, &known).value().value().changes, c.changes);
  EXPECT_TRUE(known);
  ASSERT_TRUE(s.conn().exec("UPDATE changesets SET cuts = NULL"));
  EXPECT_EQ(local::get_changeset_knowing(s, c.id, text, c.changes, &known).value().value().changes, c.changes);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->parts.ends.empty());
  EXPECT_EQ(local::get_changeset_knowing(s, c.id, other_text, other, &known).value().value().changes, c.changes);
  EXPECT_FALSE(known);
}

// Garbage collection keeps a long record's parts; a record whose part is
// lost does not read, and stops the collection.
TEST(LocalChangesetParts, CollectionKeepsTheParts) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  const LocalChangeset c = long_record(20000);
  ASSERT_TRUE(local::save_changeset(s, c));
  const auto keep = local::changeset_keep_set(s).value();
  ASSERT_TRUE(local::gc(s, keep, local::max_object_rowid(s).value()));
  EXPECT_EQ(read_back(s, c.id, c.updated_at).changes, c.changes);
  // (The join: ten bytes of its kind, four of its count, then the ids.)
  ASSERT_TRUE(s.conn().exec("DELETE FROM objects WHERE hash = (SELECT substr(json, 15, 32) FROM changesets)"));
  ASSERT_EQ(s.conn().changes(), 1);
  EXPECT_FALSE(local::get_changeset(s, c.id));
  const auto listing = local::list_changesets_checked(s).value();
  EXPECT_TRUE(listing.records.empty());
  EXPECT_EQ(listing.unreadable.size(), 1u);
  EXPECT_FALSE(local::changeset_keep_set(s));
}

TEST(LocalChangesetHeads, AnOfferedTextListsAsTheRowWhileTheRowIsAsFound) {
  const LocalChangeset c = full_sample();
  LocalChangeset other = sample();
  other.id = uuid("0123abce-0000-4000-8000-000000000002");
  TempDir tmp, elsewhere;
  auto s = open_fresh(tmp.path());
  ASSERT_TRUE(local::save_changeset(s, c));
  ASSERT_TRUE(local::save_changeset(s, other));
  std::string text = json::to_json(c.changes);
  std::optional<local::KnownText> known;
  ASSERT_TRUE(local::get_changeset_knowing(s, c.id, text, c.changes, &known).value());
  ASSERT_TRUE(known);
  auto listed = [](const local::LocalStore& store) {
    std::vector<std::pair<LocalChangeset, std::string>> out;
    const auto texts = local::list_changeset_texts(store).value();
    for (const auto& t : texts) out.emplace_back(t.head, t.json);
    return out;
  };
  auto listed_without_offer = [&](const local::LocalStore& store) {
    local::OfferText none(nullptr);
    return listed(store);
  };
  const auto as_read = listed(s);
  ASSERT_EQ(as_read.size(), 2u);
  local::OfferText offer(&*known);
  EXPECT_EQ(listed(s), as_read);
  // The text made ahead is taken once, as it lies, and then made again.
  known->made = known->text();
  const char* made_at = known->made.data();
  {
    const auto texts = local::list_changeset_texts(s).value();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].json.data() == made_at || texts[1].json.data() == made_at);
  }
  EXPECT_TRUE(known->made.empty());
  EXPECT_EQ(listed(s), as_read);
  // The row's text is the offered one (the caller's bytes), not read again.
  std::replace(text.begin(), text.end(), 'a', 'A');
  EXPECT_NE(listed(s), as_read);
  std::replace(text.begin(), text.end(), 'A', 'a');

  // Not believed once the row is written again (by this client or one that
  // writes the text alone), nor for another store holding the same record.
  LocalChangeset changed = c;
  changed.changes.pop_back();
  auto s2 = open_fresh(elsewhere.path());
  ASSERT_TRUE(local::save_changeset(s2, changed));  // the same id, row and generation there
  EXPECT_EQ(local::list_changeset_texts(s2).value().at(0).json, query_text(s2.conn(), "SELECT json FROM changesets"));
  ASSERT_TRUE(local::save_changeset(s, changed));
  EXPECT_EQ(listed(s), listed_without_offer(s));
  ASSERT_TRUE(local::update_changeset_json(s, c.id.to_string(), local::changeset_json(c)));
  EXPECT_EQ(listed(s), listed_without_offer(s));
}

TEST(LocalChangesetHeads, AStoreFromBeforeHeadsIsRebuiltAndFilled) {
  TempDir tmp;
  LocalChangeset a = full_sample(), b = sample();
  b.id = uuid("0123abce-0000-4000-8000-000000000002");
  a.updated_at = b.updated_at;  // equal times list in table order
  const std::string array_text =
      R"(["0123abcf-0000-4000-8000-000000000006","arr","",null,null,null,1,[],null,false,"active",[],null,)"
      R"("2000-01-01T00:00:00Z"])";
  {
    auto conn = *sqlite::Connection::open(tmp.path() / "store.db");
    ASSERT_TRUE(conn.exec("CREATE TABLE changesets (id TEXT PRIMARY KEY, json TEXT NOT NULL)"));
    auto st = *conn.prepare("INSERT INTO changesets (id, json) VALUES (?1, ?2)");
    for (const auto* r : {&b, &a}) {
      st.reset();
      ASSERT_TRUE(st.bind_text(1, r->id.to_string()));
      ASSERT_TRUE(st.bind_text(2, local::changeset_json(*r)));
      ASSERT_TRUE(st.run());
    }
    // Rows that do not read as records keep no head and stay out of listings.
    auto bad = conn.exec("INSERT INTO changesets (id, json) VALUES ('0123abcf-0000-4000-8000-000000000004', "
                          "'{\"id\":1}'), ('0123abcf-0000-4000-8000-000000000005', '"
                          R"({"id":"0123abcf-0000-4000-8000-000000000005","title":"t","base_seq":1,"changes":[5],)"
                          R"("state":"a","updated_at":"u"}'))");
    ASSERT_TRUE(bad) << bad.error().message;
    // The array form reads whole but has no head in its text: it keeps none.
    st.reset();
    ASSERT_TRUE(st.bind_text(1, "0123abcf-0000-4000-8000-000000000006"));
    ASSERT_TRUE(st.bind_text(2, array_text));
    ASSERT_TRUE(st.run());
  }
  const std::vector<LocalChangeset> before = {without_changes(*local::read_changeset_from_str(array_text)),
                                              without_changes(b), without_changes(a)};
  {
    // Read only (as on a disk that cannot be written): read from the texts.
    auto ro = *sqlite::Connection::open_read_only(tmp.path() / "store.db");
    local::LocalStore s(tmp.path(), std::make_unique<sqlite::Connection>(std::move(ro)));
    EXPECT_EQ(head_of(s, a.id), without_changes(a));
    EXPECT_EQ(*local::list_changeset_heads(s), before);
    EXPECT_EQ(local::list_changeset_texts(s)->size(), 3u);  // the record whose changes do not read is listed
  }
  auto s = open_fresh(tmp.path());
  EXPECT_EQ(query_text(s.conn(), "SELECT group_concat(name, ',') FROM pragma_table_info('changesets')"),
            "id,head,gen,json,cuts");
  EXPECT_EQ(query_int(s.conn(), "SELECT count(*) FROM changesets WHERE head IS NOT NULL"), 2);
  EXPECT_EQ(head_of(s, before[0].id)->title, "arr");
  EXPECT_TRUE(has_head(s.conn(), a.id) && has_head(s.conn(), b.id));
  EXPECT_EQ(head_of(s, a.id), without_changes(a));
  EXPECT_EQ(*local::list_changeset_heads(s), before);
  EXPECT_EQ(local::list_changeset_texts(s)->size(), 3u);
  auto all = *local::list_changesets(s);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, b.id);
  EXPECT_EQ(all[2], a);
  // The trigger came with the rebuilt table.
  b.title = "Renamed";
  ASSERT_TRUE(local::update_changeset_json(s, b.id.to_string(), local::changeset_json(b)));
  EXPECT_FALSE(has_head(s.conn(), b.id));
  EXPECT_EQ(head_of(s, b.id)->title, "Renamed");
}

// Saves of the record until two in a row stamp the same time (a second
// apart at most), then whether the row kept its head through the second.
bool head_kept_through_same_save(const local::LocalStore& s, const LocalChangeset& c) {
  std::string head;
  for (int tries = 0; tries < 5; ++tries) {
    EXPECT_TRUE(local::save_changeset(s, c));
    std::string now = query_text(s.conn(), "SELECT coalesce(head, '') FROM changesets");
    if (!now.empty() && now == head) return true;
    if (now.empty()) return false;
    head = std::move(now);
    EXPECT_TRUE(local::save_changeset(s, c, json::to_json(c.changes)));
    now = query_text(s.conn(), "SELECT coalesce(head, '') FROM changesets");
    if (now.empty()) return false;
    if (now == head) return true;
    head = std::move(now);
  }
  ADD_FAILURE() << "no two saves in the same second";
  return false;
}

TEST(LocalChangesetHeads, ASaveWhoseHeadIsUnchangedKeepsIt) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  EXPECT_TRUE(head_kept_through_same_save(s, full_sample()));
  EXPECT_EQ(head_of(s, full_sample().id)->title, "Fix the parser");
}

TEST(LocalChangesetHeads, AStoreFromBeforeGenerationsIsUpgraded) {
  TempDir tmp;
  const LocalChangeset c = full_sample();
  constexpr const char* old_trigger =
      "CREATE TRIGGER IF NOT EXISTS changesets_head_stale AFTER UPDATE OF json ON changesets "
      "WHEN NEW.head IS OLD.head BEGIN UPDATE changesets SET head = NULL WHERE rowid = NEW.rowid; END";
  std::string head, text;
  {
    TempDir scratch;
    auto s = open_fresh(scratch.path());
    ASSERT_TRUE(local::save_changeset(s, c));
    head = query_text(s.conn(), "SELECT head FROM changesets");
    text = query_text(s.conn(), "SELECT json FROM changesets");
  }
  {
    // The layout and trigger of a store with heads, and a row as that
    // client wrote it.
    auto conn = *sqlite::Connection::open(tmp.path() / "store.db");
    ASSERT_TRUE(conn.exec("CREATE TABLE changesets (id TEXT PRIMARY KEY, head TEXT, json TEXT NOT NULL)"));
    ASSERT_TRUE(conn.exec(old_trigger));
    auto st = *conn.prepare("INSERT INTO changesets (id, head, json) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.bind_text(1, c.id.to_string()));
    ASSERT_TRUE(st.bind_text(2, head));
    ASSERT_TRUE(st.bind_text(3, text));
    ASSERT_TRUE(st.run());
  }
  auto triggers = [](sqlite::Connection& conn) {
    return query_text(conn, "SELECT group_concat(name, ',') FROM sqlite_master WHERE type = 'trigger'");
  };
  {
    auto s = open_fresh(tmp.path());
    EXPECT_EQ(query_text(s.conn(), "SELECT group_concat(name, ',') FROM pragma_table_info('changesets')"),
              "id,head,json,gen,cuts");
    EXPECT_EQ(triggers(s.conn()), "changesets_head_unset");
    EXPECT_EQ(query_text(s.conn(), "SELECT head FROM changesets"), head);
    EXPECT_TRUE(head_kept_through_same_save(s, c));
    // That client opening the store again brings its trigger back; the
    // next opening here takes it away.
    ASSERT_TRUE(s.conn().exec(old_trigger));
  }
  auto s = open_fresh(tmp.path());
  EXPECT_EQ(triggers(s.conn()), "changesets_head_unset");
  EXPECT_TRUE(head_kept_through_same_save(s, c));
  ASSERT_TRUE(local::update_changeset_json(s, c.id.to_string(), local::changeset_json(sample())));
  EXPECT_FALSE(has_head(s.conn(), c.id));
  EXPECT_EQ(head_of(s, c.id), without_changes(sample()));
}

struct Info {
  Uuid id;
  std::string title, description;
  std::optional<std::string> topic;
  std::optional<Uuid> topic_id;
  std::string namespace_, owner;
  uint64_t base_seq = 0;
  uint32_t version = 0;
  std::optional<std::vector<FileChange>> changes;
  ChangesetState state = ChangesetState::Active;
  std::string updated_at;
  std::optional<Uuid> after;
};

TEST(LocalChangesetInfo, RecordFromInfoAndAccessors) {
  Info info;
  info.id = uuid("0123abcd-0000-4000-8000-000000000001");
  info.title = "t";
  info.topic = "name";
  info.topic_id = uuid("aaaaaaaa-0000-4000-8000-000000000001");
  info.namespace_ = "~alice";
  info.owner = "alice";
  info.base_seq = 4;
  info.version = 2;
  info.state = ChangesetState::Conflicted;
  LocalChangeset r = local::record_from_info(info);
  EXPECT_EQ(r.topic, "aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(r.server_version, 2u);
  EXPECT_EQ(r.state, "conflicted");
  EXPECT_TRUE(r.changes.empty());
  EXPECT_FALSE(r.dirty || r.diverged || r.draft);
  EXPECT_EQ(local::changeset_short_id(r), "0123abcd");
  EXPECT_EQ(local::namespace_or_personal(r), "~alice");
  EXPECT_FALSE(local::in_shared_namespace(r));
  info.topic_id.reset();
  EXPECT_EQ(local::record_from_info(info).topic, "name");
  info.topic.reset();
  EXPECT_FALSE(local::record_from_info(info).topic);

  r.namespace_.reset();
  EXPECT_EQ(local::namespace_or_personal(r), "personal");
  EXPECT_FALSE(local::in_shared_namespace(r));
  r.namespace_ = "";
  EXPECT_TRUE(local::in_shared_namespace(r));
  r.namespace_ = "team/x";
  EXPECT_TRUE(local::in_shared_namespace(r));
}

TEST(LocalEncodingEntries, EncodingAndMap) {
  TempDir tmp;
  auto s = open_fresh(tmp.path());
  EXPECT_EQ(*local::stored_encoding(s), 2u);
  ASSERT_TRUE(s.conn().exec("DELETE FROM meta"));
  EXPECT_EQ(*local::stored_encoding(s), 1u);
  ASSERT_TRUE(local::set_encoding(s, 3));
  ASSERT_TRUE(local::set_encoding(s, 4));
  EXPECT_EQ(*local::stored_encoding(s), 4u);
  ASSERT_TRUE(s.conn().exec("UPDATE meta SET value = 'two' WHERE key = 'encoding'"));
  EXPECT_EQ(local::stored_encoding(s).error().kind(), client::Error::Kind::Store);
  ASSERT_TRUE(s.conn().exec("UPDATE meta SET value = -1 WHERE key = 'encoding'"));
  EXPECT_FALSE(local::stored_encoding(s));

  using testing_graph::id;
  ASSERT_TRUE(local::add_encoding_map(s, {{id(1), id(1)}, {id(2), id(2)}}));
  EXPECT_TRUE(local::encoding_map(s)->empty());
  ASSERT_TRUE(local::add_encoding_map(s, {{id(1), id(2)}, {id(3), id(3)}}));
  ASSERT_TRUE(local::add_encoding_map(s, {{id(1), id(9)}, {id(4), id(5)}}));
  auto m = *local::encoding_map(s);
  EXPECT_EQ(m, (std::map<Hash, Hash>{{id(1), id(2)}, {id(4), id(5)}}));
  ASSERT_TRUE(s.conn().exec("INSERT INTO encoding_map VALUES (x'00', x'01')"));
  EXPECT_EQ(local::encoding_map(s).error().display(), "hash must be 32 bytes, got 1");
}

}  // namespace
}  // namespace trov
