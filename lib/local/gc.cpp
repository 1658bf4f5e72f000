/*
 * Decides when a local store needs a collection, works out which objects must survive and deletes
 * the rest, keeps the table of worktrees, and copies another store's rows into this one. For a
 * collection, changeset_keep_set gathers ids from the changeset records and the objects they lead
 * to, and gc deletes what is outside the set it is given, up to a rowid. gc then leaves its page
 * count in meta 'gc_pages', which gc_due compares with the present count.
 */
#include "lib/local/rows.h"
#include "lib/local/gc.h"

#include <fmt/format.h>

#include "core/change_encoding.h"
#include "core/graph_store.h"
#include "core/utf8.h"
#include "lib/local/changesets.h"
#include "core/sqlite.h"
#include "lib/local/store.h"

namespace trov::local {

// Free pages are left out, so deleted rows lower the count even before a vacuum shrinks the file.
client::Result<int64_t> used_pages(const LocalStore& store) {
  auto st = TROV_TRY(
      store.conn().cached("SELECT page_count - freelist_count FROM pragma_page_count(), pragma_freelist_count()"));
  if (!TROV_TRY(st->step())) return int64_t{0};
  return st->column_int(0);
}

client::Result<bool> gc_due(const LocalStore& store) {
  int64_t g = 0;
  {
    auto st = TROV_TRY(store.conn().cached("SELECT value FROM meta WHERE key = 'gc_pages'"));
    // No row means that no collection has recorded its size yet, so one is due.
    if (!TROV_TRY(st->step())) return true;
    g = st->column_int(0);
  }
  int64_t u = TROV_TRY(used_pages(store));
  // Integer division: with g = 1000 the limit is 1250 and 1251 pages are due; with g = 3 the
  // quarter is 0, so 4 pages are due.
  return g + g / 4 < u;
}

// The watermark spares objects stored while the caller was building `keep`: new rows normally get
// higher rowids, so the delete passes them over although the set does not know them.
client::Result<int64_t> gc(const LocalStore& store, const std::set<Hash>& keep, int64_t watermark) {
  auto& conn = store.conn();
  int64_t deleted = 0;
  {
    auto txn = TROV_TRY(begin_immediate(store));
    // A temp table lasts as long as the connection, so it may exist already; it is emptied before
    // use lest ids of an earlier run keep objects alive.
    TROV_TRY(conn.exec("CREATE TEMP TABLE IF NOT EXISTS gc_keep (hash BLOB PRIMARY KEY) WITHOUT ROWID; DELETE FROM "
                       "gc_keep;"));
    {
      auto ins = TROV_TRY(conn.cached("INSERT OR IGNORE INTO gc_keep (hash) VALUES (?1)"));
      for (const Hash& id : keep) {
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        ins->reset();
        TROV_TRY(ins->bind_blob(1, as_view(id.span())));
        TROV_TRY(ins->run());
      }
    }
    {
      auto del = TROV_TRY(
          conn.cached("DELETE FROM objects WHERE rowid <= ?1 AND hash NOT IN (SELECT hash FROM gc_keep)"));
      TROV_TRY(del->bind_int(1, watermark));
      TROV_TRY(del->run());
      // Read before the next DELETE, which would replace the count with its own.
      deleted = conn.changes();
    }
    TROV_TRY(conn.exec("DELETE FROM gc_keep"));
    TROV_TRY(commit(std::move(txn)));
  }
  if (!conn.autocommit()) return deleted;  // inside a caller's transaction
  if (deleted > 0) {
    auto vac = TROV_TRY(conn.prepare("PRAGMA incremental_vacuum"));
    TROV_TRY(vac.run());
  }
  // Recorded even when nothing was deleted, so that gc_due measures growth from this run.
  int64_t pages = TROV_TRY(used_pages(store));
  auto st = TROV_TRY(conn.cached(
      "INSERT INTO meta (key, value) VALUES ('gc_pages', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  TROV_TRY(st->bind_int(1, pages));
  TROV_TRY(st->run());
  return deleted;
}

client::Result<std::set<Hash>> changeset_keep_set(const LocalStore& store) {
  auto listing = TROV_TRY(list_changesets_checked(store));
  // One unreadable record stops everything, since the objects it needs are unknown; the message
  // lists every such id but only the first error.
  if (!listing.unreadable.empty()) {
    std::string ids;
    for (const auto& u : listing.unreadable) {
      if (!ids.empty()) ids += ", ";
      ids += u.id;
    }
    return std::unexpected(client::Error::user(
        fmt::format("cannot collect garbage: {} changeset record(s) cannot be read ({}): {}", listing.unreadable.size(),
                    ids, listing.unreadable.front().error),
        "nothing was deleted; repair or remove the unreadable records"));
  }
  // These parts stay whatever the state of their record, as they go in before landed ones are
  // skipped.
  std::set<Hash> keep(listing.parts.begin(), listing.parts.end());
  std::vector<Hash> graphs, changes;
  // Graph ids are only collected here: following their chains reads the store and can fail, which
  // this lambda has no way to report.
  auto file = [&](const std::optional<FileRef>& f) {
    if (!f) return;
    keep.insert(f->blob);
    if (f->graph) graphs.push_back(*f->graph);
  };
  for (const auto& rec : listing.records) {
    if (rec.state == "landed") continue;
    for (const auto& c : rec.changes) {
      file(c.old);
      file(c.new_);
      changes.insert(changes.end(), c.ops.begin(), c.ops.end());
    }
    for (const auto& c : rec.conflicts) changes.insert(changes.end(), c.theirs.begin(), c.theirs.end());
  }
  for (const Hash& g : graphs) {
    keep.insert(g);
    auto chain = TROV_TRY(graph::delta_chain_ids(store, g));
    for (const Hash& id : chain) {
      // Graphs can share a chain; an id already in the set is not queued a second time.
      if (keep.insert(id).second) changes.push_back(id);
    }
  }
  // A change stored as a genesis object needs its blob.
  for (const Hash& c : changes) {
    keep.insert(c);
    auto bytes = TROV_TRY(store.get_raw(c));
    // An id without a stored object stays in the set and is no error.
    if (!bytes) continue;
    if (auto blob = encoding::parse_genesis(*bytes)) keep.insert(*blob);
  }
  return keep;
}

// ---------------------------------------------------------------- worktrees

namespace {
// A path as text; bytes that are not UTF-8 become replacement characters.
std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }
}  // namespace

client::Result<void> add_worktree(const LocalStore& store, const std::filesystem::path& root) {
  auto st = TROV_TRY(store.conn().cached("INSERT OR IGNORE INTO worktrees (path, added_at) VALUES (?1, ?2)"));
  TROV_TRY(st->bind_text(1, path_text(root)));
  TROV_TRY(st->bind_text(2, format_now_rfc3339()));
  return st->run();
}

client::Result<void> remove_worktree(const LocalStore& store, const std::filesystem::path& root) {
  auto st = TROV_TRY(store.conn().cached("DELETE FROM worktrees WHERE path = ?1"));
  // Converted as in add_worktree, so that the text matches the stored row.
  TROV_TRY(st->bind_text(1, path_text(root)));
  return st->run();
}

client::Result<std::vector<std::filesystem::path>> list_worktrees(const LocalStore& store) {
  auto st = TROV_TRY(store.conn().cached("SELECT path FROM worktrees ORDER BY path"));
  std::vector<std::filesystem::path> out;
  while (TROV_TRY(st->step())) out.emplace_back(TROV_TRY(text_column(*st, 0)));
  return out;
}

// ---------------------------------------------------------------- merging

client::Result<void> merge_store(const LocalStore& store, const std::filesystem::path& other_dir) {
  // Call this outside a transaction: the batch opens its own with BEGIN, which SQLite does not
  // nest.
  auto& conn = store.conn();
  std::string file = (other_dir / "store.db").string();
  {
    auto st = TROV_TRY(conn.prepare("ATTACH DATABASE ?1 AS other"));
    TROV_TRY(st.bind_text(1, file));
    TROV_TRY(st.run());
  }
  // One transaction, so records never arrive without the objects copied beside them. Only id and
  // json are taken from a changeset row; its head is left for fill_changeset_heads to make.
  auto batch = conn.exec(
      "BEGIN;"
      "INSERT OR IGNORE INTO objects (hash, kind, data, z) SELECT hash, kind, data, z FROM other.objects;"
      "INSERT OR IGNORE INTO changesets (id, json) SELECT id, json FROM other.changesets;"
      "INSERT OR IGNORE INTO worktrees (path, added_at) SELECT path, added_at FROM other.worktrees;"
      "COMMIT;");
  // A failing statement ends the batch and can leave its transaction open, which would keep the
  // other store locked against DETACH. Where SQLite has already rolled back, autocommit is on
  // again and nothing is left to undo.
  if (!batch && !conn.autocommit()) (void)conn.exec("ROLLBACK");
  auto detach = conn.exec("DETACH DATABASE other");
  if (!detach) return detach;
  return batch;
}

}  // namespace trov::local
