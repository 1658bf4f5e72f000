/*
 * Converts a store's trees, changes and graphs to the new object encoding and carries the
 * resulting old-to-new id map through whatever names those ids. migrate_store_encoding checks the
 * server's encoding; migrate_store_objects then gathers the referenced ids, asks the fetcher for
 * those the store lacks, and converts objects and rows in one transaction that also saves the map.
 * The worktrees follow after that commit, each under its lock, and read the saved map back from
 * the store. In each worktree worktree.json is written last, so its encoding number marks a
 * finished pass and a stopped one is started again.
 */
#include "lib/work/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "core/expected.h"
#include "core/reencode.h"
#include "api/server_info.h"
#include "lib/api/body.h"
#include "lib/local/changesets.h"
#include "lib/local/gc.h"
#include "lib/local/text_parts.h"
#include "lib/worktree/index.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/state.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

namespace trov::migrate {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLookupChunk = 2000;

// Old-to-new pairs for the empty objects, known without asking the store or the server.
std::map<Hash, Hash> seed_map() {
  std::map<Hash, Hash> m;
  for (const auto& [from, to] : object::empty_object_ids()) m.emplace(from, to);
  return m;
}

// Used for files that must be readable: a failure ends the caller's work, with the path in the
// message.
client::Result<std::string> read_text(const fs::path& path) {
  auto text = platform::read_file(path.string());
  if (!text) return std::unexpected(client::Error::io(text.error()).context(fmt::format("reading {}", path.string())));
  return std::move(*text);
}

// The ids of the stored objects an operation-log entry names whose JSON
// holds ids too (`before.applied` and `before.records`); none when the
// text is not such an entry.
std::optional<std::vector<Hash>> entry_records(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* before = doc->find("before");
  if (!before || !before->is_object()) return std::nullopt;
  std::vector<Hash> ids;
  // The stored applied map of newer entries holds ids as well.
  if (const json::Value* applied = before->find("applied"); applied && applied->as_string()) {
    // One id that does not parse rejects the whole entry, ids already collected included.
    auto id = hash::parse_hex(*applied->as_string());
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  const json::Value* records = before->find("records");
  // An entry without records still gives the id of its applied map, if it had one.
  if (!records || records->is_null()) return ids;
  const json::Array* list = records->as_array();
  if (!list) return std::nullopt;
  for (const auto& v : *list) {
    const std::string* s = v.as_string();
    if (!s) return std::nullopt;
    auto id = hash::parse_hex(*s);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

void add_all(std::set<Hash>& into, const std::vector<Hash>& ids) { into.insert(ids.begin(), ids.end()); }

client::Result<uint32_t> server_encoding(client::Client& client) {
  auto response = TROV_TRY(client.get(""));
  return TROV_TRY(api::read_body<api::ServerInfo>(response)).encoding;
}

}  // namespace

// ---------------------------------------------------------------- the server lookup

client::Result<std::map<Hash, Hash>> fetch_encoding_map(client::Client& client, std::string_view project,
                                                        const std::vector<Hash>& ids) {
  // Ids the server does not answer for are simply absent from the result, so callers must cope
  // with gaps. An empty list of ids sends no request.
  std::map<Hash, Hash> out;
  // The project name comes from outside: it is encoded like any path text.
  const std::string path = fmt::format("/projects/{}/encoding/map", client::encode_component(project));
  // For example, 4500 ids go out in three requests: 0 to 2000, 2000 to 4000, and 4000 to 4500,
  // where std::min cuts the last one short.
  for (size_t start = 0; start < ids.size(); start += kLookupChunk) {
    size_t end = std::min(ids.size(), start + kLookupChunk);
    json::Value hashes = json::Value::array();
    for (size_t i = start; i < end; ++i) hashes.push(hash::to_hex(ids[i]));
    json::Value body = json::Value::object();
    body.set("hashes", std::move(hashes));
    auto response = TROV_TRY(client.send("POST", path, &body));
    const json::Value* map = response.body.find("map");
    const json::Object* members = map ? map->as_object() : nullptr;
    if (!members) return std::unexpected(client::Error(json::Error("missing field `map`")));
    for (const auto& m : *members) {
      auto from = hash::parse_hex(m.key);
      const std::string* to_text = m.value.as_string();
      auto to = hash::parse_hex(to_text ? *to_text : std::string_view());
      // One bad pair fails the whole lookup; a map with a silent gap would leave old ids in place
      // unnoticed.
      if (!from || !to) return std::unexpected(client::Error(json::Error("invalid object id in `map`")));
      out.insert_or_assign(*from, *to);
    }
  }
  return out;
}

// ---------------------------------------------------------------- worktree files

client::Result<std::vector<fs::path>> list_op_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::path& dir : {worktree::trov_dir(root) / "ops", worktree::trov_dir(root) / "ops" / "redo"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;  // no such directory, or one that cannot be opened
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".json") out.push_back(it->path());
    }
    // A directory iterator that reports an error becomes the end iterator, which looks like a
    // finished listing. Checking ec again after the loop keeps a partial list from passing as a
    // whole one.
    if (ec) return std::unexpected(client::Error::io(ec).context(fmt::format("listing {}", dir.string())));
  }
  // Directory order is unspecified; sorting gives the same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Gathers ids on two levels: those in the text of each op file, then those inside the stored texts
// that entry_records points to. Blob ids are not told apart from the others, so callers filter
// them out.
client::Result<std::set<Hash>> op_log_ids(const local::LocalStore& store, const fs::path& root) {
  std::set<Hash> ids;
  for (const auto& file : TROV_TRY(list_op_files(root))) {
    // An unreadable file adds no ids here; rewrite_worktree_files reads the same files again and
    // returns the error.
    std::string text = platform::read_file(file.string()).value_or(std::string());
    add_all(ids, reencode::find_hex_ids(text));
    auto records = entry_records(text);
    if (!records) continue;
    for (const auto& id : *records) {
      // Blob ids are the same in every encoding: a long text's parts need
      // no rewrite, the text is read whole.
      auto bytes = TROV_TRY(local::get_text(store, id));
      if (bytes) add_all(ids, reencode::find_hex_ids(*bytes));
    }
  }
  return ids;
}

// The map is taken by value because it grows on the way. If record A names tree T1 and the map
// holds T1 -> T2, the changed text is stored as B and A -> B is added; an op file naming A then
// gets B.
client::Result<uint64_t> rewrite_worktree_files(const local::LocalStore& store, const fs::path& root,
                                                std::map<Hash, Hash> map) {
  auto files = TROV_TRY(list_op_files(root));

  // The saved records first: rewritten ones are stored anew, and their new
  // ids join the map so that the op-log files name them.
  uint64_t rewritten = 0;
  for (const auto& file : files) {
    auto text = TROV_TRY(read_text(file));
    auto records = entry_records(text);
    if (!records) continue;
    for (const auto& id : *records) {
      // A record named by several entries is rewritten and counted once, since its first rewrite
      // put it in the map.
      if (map.contains(id)) continue;
      auto bytes = TROV_TRY(local::get_text(store, id));
      if (!bytes) continue;
      auto changed = reencode::rewrite_hex_ids(*bytes, map);
      if (!changed) continue;
      // The new blob is stored beside the old one, so op files that still name the old record stay
      // readable if the run stops here.
      auto new_id = store.put(ObjectKind::Blob, *changed);
      if (!new_id) return std::unexpected(client::Error(new_id.error()));
      map.insert_or_assign(id, *new_id);
      ++rewritten;
    }
  }

  // worktree.json still has the old encoding number at this point, so a stop between two files
  // makes the next upgrade go through all of them again.
  for (const auto& file : files) {
    auto text = TROV_TRY(read_text(file));
    if (auto changed = reencode::rewrite_hex_ids(text, map)) TROV_TRY(worktree::write_file_atomic(file, *changed));
  }

  fs::path index_path = worktree::trov_dir(root) / "index";
  // An index that cannot be read, such as one that does not exist, is passed over; worktree.json
  // below has to be readable.
  if (auto index = platform::read_file(index_path.string())) {
    std::unordered_map<Hash, Hash, HashHasher> ids(map.begin(), map.end());
    if (auto changed = worktree::convert_index(*index, ids)) TROV_TRY(worktree::write_file_atomic(index_path, *changed));
  }

  fs::path state_path = worktree::state_path(root);
  auto text = TROV_TRY(read_text(state_path));
  // Ids are replaced in the raw text before parsing, so no field of the state has to be listed
  // here. Without a change the text is used as read.
  std::string rewritten_text = reencode::rewrite_hex_ids(text, map).value_or(text);
  auto state = worktree::read_worktree_state_from_str(rewritten_text);
  if (!state)
    return std::unexpected(client::Error(state.error()).context(fmt::format("parsing {}", state_path.string())));
  // The new ids and the new encoding number reach the disk in the same write, so neither is seen
  // without the other.
  state->encoding = OBJECT_ENCODING;
  TROV_TRY(worktree::write_state_file(state_path, *state));
  return rewritten;
}

client::Result<uint64_t> upgrade_worktree_files(const local::LocalStore& store, const EncodingMapFetcher& fetcher,
                                                const fs::path& root) {
  // Has to be asked before locking: it tells a lock the caller already had, which must stay held
  // on return, from one taken here.
  const bool held = worktree::holds_lock(root);
  TROV_TRY(worktree::lock(root));
  // A lambda, so that an early return by TROV_TRY still comes past the unlock below.
  auto run = [&]() -> client::Result<uint64_t> {
    auto state = TROV_TRY(worktree::read_state(root));
    // Checked under the lock, as another command may have upgraded this worktree while this one
    // waited.
    if (state.encoding >= OBJECT_ENCODING) return 0;
    std::map<Hash, Hash> map = TROV_TRY(local::encoding_map(store));
    // emplace keeps an existing pair, so what the store saved wins over the seed.
    for (const auto& [from, to] : seed_map()) map.emplace(from, to);
    std::vector<Hash> unknown;
    for (const auto& id : TROV_TRY(op_log_ids(store, root))) {
      if (map.contains(id)) continue;
      if (TROV_TRY(local::has_blob(store, id))) continue;  // blob ids are the same in both encodings
      unknown.push_back(id);
    }
    // Without a fetcher, or when the server has no answer, an unknown id gets no pair and stays as
    // it is in the files.
    if (!unknown.empty() && fetcher) {
      for (auto& [from, to] : TROV_TRY(fetcher(unknown))) map.insert_or_assign(from, to);
    }
    return rewrite_worktree_files(store, root, std::move(map));
  };
  auto result = run();
  if (!held) worktree::unlock(root);
  return result;
}

client::Result<MigrationReport> upgrade_registered_worktrees(const local::LocalStore& store,
                                                             const EncodingMapFetcher& fetcher,
                                                             const std::vector<fs::path>& roots,
                                                             MigrationReport report) {
  // The first failure ends the loop. Worktrees already done keep their new encoding number and are
  // skipped by the next run.
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_regular_file(worktree::state_path(root), ec)) continue;  // moved or deleted
    auto state = TROV_TRY(worktree::read_state(root));
    // upgrade_worktree_files repeats this check under its lock; here it keeps worktrees that need
    // nothing out of the report.
    if (state.encoding >= OBJECT_ENCODING) continue;
    TROV_TRY(upgrade_worktree_files(store, fetcher, root));
    report.worktrees.push_back(root);
  }
  return report;
}

// ---------------------------------------------------------------- the store

client::Result<MigrationReport> migrate_store_objects(const local::LocalStore& store,
                                                      const EncodingMapFetcher& fetcher, std::ostream& err) {
  const auto roots = TROV_TRY(local::list_worktrees(store));
  // A store that has been moved can still have worktrees that have not, for instance when a run
  // stopped right after the commit, so they are visited all the same.
  if (TROV_TRY(local::stored_encoding(store)) >= OBJECT_ENCODING)
    return upgrade_registered_worktrees(store, fetcher, roots, {});

  const auto objects = TROV_TRY(local::list_non_blob_objects(store));

  // Every id that something in the store, its rows or its worktrees' logs names.
  std::set<Hash> referenced;
  for (const auto& [id, kind] : objects) {
    auto bytes = store.get_raw(id);
    if (!bytes) return std::unexpected(client::Error(bytes.error()));
    if (!*bytes) continue;
    // An object whose references cannot be read adds no ids here, but it is still tried in the
    // conversion loop below.
    if (auto refs = reencode::object_refs(kind, **bytes)) add_all(referenced, *refs);
  }
  for (const auto& [id, text] : TROV_TRY(local::changeset_rows(store))) add_all(referenced, reencode::find_hex_ids(text));
  for (const auto& root : roots) {
    auto ids = TROV_TRY(op_log_ids(store, root));
    referenced.insert(ids.begin(), ids.end());
  }

  const auto seed = seed_map();
  std::vector<Hash> asked;
  for (const auto& id : referenced)
    if (!seed.contains(id)) asked.push_back(id);
  // Only ids the store does not hold go to the server; the others get their new id from the
  // conversion itself.
  std::vector<Hash> missing = TROV_TRY(local::missing_objects(store, asked));
  asked = {};
  std::map<Hash, Hash> server_map;
  // Asked before the write transaction begins, so that the store is not held for writing during a
  // network request.
  if (!missing.empty() && fetcher) server_map = TROV_TRY(fetcher(missing));

  MigrationReport report;
  {
    auto txn = TROV_TRY(local::begin_immediate(store));
    // Read again inside the transaction: another process may have moved the store since the first
    // check. In that case nothing is converted and the report's counts stay zero.
    if (TROV_TRY(local::stored_encoding(store)) < OBJECT_ENCODING) {
      // Starting from the server's pairs lets an object convert even if it names ids this store
      // never held.
      Reencoder r = Reencoder::with_given(store, server_map);
      size_t failed = 0;
      for (const auto& [id, kind] : objects) {
        auto converted = reencode::reencode_object(r, kind, id);
        // An error and an empty result both count as failed, with different reasons printed; the
        // loop goes on so that one bad object does not hold back the rest.
        if (converted && *converted) continue;
        ++failed;
        std::string why = converted ? std::string("it names objects that neither this store nor the server has")
                                    : converted.error().display();
        err << fmt::format("trov: cannot move object {} to encoding {}: {}\n", hash::short_hex(id), OBJECT_ENCODING,
                           why);
      }

      // Server pairs first, then those converted here, which win where both have the same old id.
      std::map<Hash, Hash> full = server_map;
      for (const auto& [from, to] : r.id_map) full.insert_or_assign(from, to);

      // The rows are read anew, not reused from the collecting pass, so that edits made before the
      // transaction began are not overwritten.
      for (const auto& [id, text] : TROV_TRY(local::changeset_rows(store))) {
        if (auto changed = reencode::rewrite_hex_ids(text, full))
          TROV_TRY(local::update_changeset_json(store, id, *changed));
      }
      // Has to be in the same commit as the deletions: once the old objects are gone,
      // upgrade_worktree_files depends on this map to translate the ids in the worktrees' files.
      TROV_TRY(local::add_encoding_map(store, full));
      std::set<std::pair<Hash, ObjectKind>> old_objects;
      for (const auto& [id, kind] : r.converted) old_objects.emplace(id, kind);
      TROV_TRY(local::delete_objects(store, old_objects));
      // A store with objects left in the old encoding is not marked as
      // moved: the next command that opens it tries those again.
      if (failed == 0) TROV_TRY(local::set_encoding(store, OBJECT_ENCODING));

      report.unconverted = failed;
      report.trees = r.tree_count;
      report.changes = r.change_count;
      report.graph_states = r.graph_count;
    }
    TROV_TRY(local::commit(std::move(txn)));
  }
  return upgrade_registered_worktrees(store, fetcher, roots, std::move(report));
}

client::Result<void> migrate_store_encoding(const ctx::Ctx& ctx, const local::LocalStore& store,
                                            std::string_view server, std::string_view project, std::ostream& err) {
  // Leaves before any request, so a store that has been moved needs no server.
  if (TROV_TRY(local::stored_encoding(store)) >= OBJECT_ENCODING) return {};
  auto client = TROV_TRY(ctx::client_for(ctx, server));
  // Checked before anything is written, so a refusal leaves the store and its worktrees untouched.
  const uint32_t theirs = TROV_TRY(server_encoding(*client));
  if (theirs < OBJECT_ENCODING)
    return std::unexpected(client::Error::user(
        fmt::format("{} stores objects in encoding {}; this trov writes encoding {}", server, theirs, OBJECT_ENCODING),
        "upgrade the server and run `trov serve migrate-encoding` on it, or use the trov version it runs"));
  client::Client& c = *client;
  std::string project_name(project);
  // Holds the client by reference, which is fine as the fetcher is used only during this call; the
  // name is copied.
  EncodingMapFetcher fetcher = [&c, project_name](const std::vector<Hash>& ids) {
    return fetch_encoding_map(c, project_name, ids);
  };
  auto report = TROV_TRY(migrate_store_objects(store, fetcher, err));
  err << fmt::format(
      "trov: moved the local store of {} to object encoding {} ({} trees, {} changes, {} graph states; {} worktrees)\n",
      project, OBJECT_ENCODING, report.trees, report.changes, report.graph_states, report.worktrees.size());
  if (report.unconverted > 0)
    err << fmt::format("trov: {} object(s) of {} stay in the old encoding; the next command tries them again\n",
                       report.unconverted, project);
  return {};
}

client::Result<void> migrate_store_encoding(const ctx::Ctx& ctx, const local::LocalStore& store,
                                            std::string_view server, std::string_view project) {
  return migrate_store_encoding(ctx, store, server, project, std::cerr);
}

worktree::EncodingHooks encoding_hooks() {
  worktree::EncodingHooks hooks;
  // The function is overloaded; the lambda picks the form that prints on standard error.
  hooks.migrate_store = [](const ctx::Ctx& ctx, const local::LocalStore& store, std::string_view server,
                           std::string_view project) { return migrate_store_encoding(ctx, store, server, project); };
  hooks.fetcher = [](client::Client& client, std::string_view project) -> EncodingMapFetcher {
    // The returned fetcher refers to the client, which must outlive it. The project name is copied
    // because the view may be gone when the fetcher runs.
    return [&client, name = std::string(project)](const std::vector<Hash>& ids) {
      return fetch_encoding_map(client, name, ids);
    };
  };
  return hooks;
}

}  // namespace trov::migrate
