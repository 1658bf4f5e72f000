#include "lib/worktree/worktree.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "core/json_reader.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/compose_memo.h"
#include "lib/worktree/expected.h"
#include "lib/worktree/index.h"
#include "lib/worktree/journal.h"
#include "lib/worktree/lock.h"
#include "lib/worktree/scan.h"
#include "platform/discard.h"
#include "platform/fs.h"

namespace trov::worktree {

namespace {

client::Error io_error(std::error_code code, std::string_view what, const std::filesystem::path& path) {
  return client::Error::io(code).context(fmt::format("{} {}", what, path.string()));
}

bool g_allow_missing_applied = false;

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

bool same_base(const FileMap& a, const FileMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second.same_content(ib->second)) return false;
  }
  return true;
}

std::optional<std::filesystem::path> find_root(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path cur = dir.is_relative() ? std::filesystem::absolute(dir, ec) : dir;
  if (ec) cur = dir;
  for (;;) {
    auto st = platform::stat_path((cur / ".trov" / "worktree.json").string());
    if (st && st->kind == platform::EntryKind::File) return cur;
    auto parent = cur.parent_path();
    if (parent.empty() || parent == cur) return std::nullopt;
    cur = parent;
  }
}

client::Result<local::LocalStore> open_store_of(const std::filesystem::path& data_dir, const WorktreeState& state) {
  auto dir = TROV_TRY(local::store_dir(data_dir, state.server, state.project));
  return local::open_store(dir);
}

client::Result<local::LocalStore> open_store(const Worktree& wt) { return open_store_of(wt.data_dir, wt.state); }

client::Result<Worktree> load(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                               LoadOptions options) {
  Worktree wt;
  wt.root = root;
  wt.data_dir = data_dir;
  auto trov = trov_dir(root);
  wt.state = TROV_TRY(read_state(root));
  if (options.walk_ahead) wt.walk_ahead = begin_walk(root, wt.state.view);

  // applied.json and its binary copy are read on threads of their own
  // while the index and the base are read.
  auto applied_path = trov / "applied.json";
  // (applied.json is mapped, not read: it is as long as all the applied
  // changes, and only replaced by a rename.)
  platform::SysResult<platform::MappedFile> applied = std::unexpected(std::error_code());
  Hash key;
  std::optional<AppliedCache> cached;
  std::jthread applied_job([&] {
    applied = platform::MappedFile::open(applied_path.string());
    if (applied) key = applied_json_key(applied->identity());
  });
  std::jthread cache_job([&] { cached = read_any_applied_cache(root); });

  if (auto idx = platform::MappedFile::open((trov / "index").string()))
    wt.index_bytes = std::make_shared<const FileText>(std::move(*idx));
  StoredBase from_index;
  auto content = read_index(wt.index_on_disk(), &from_index);

  if (content) {
    wt.index = std::move(content->stat);
  } else {
    auto legacy = platform::read_file((trov / "index.json").string());
    if (legacy) {
      if (auto cache = read_stat_cache_from_bytes(*legacy)) wt.index = std::move(*cache);
    }
  }

  bool from_store = true;
  if (content && content->base_id && wt.state.base_root && *wt.state.base_root == *content->base_id) {
    wt.base = std::move(content->base);
    wt.stored_base = std::move(from_index);
    from_store = false;
  } else if (wt.state.base_root) {
    auto store = TROV_TRY(open_store(wt));
    auto listed = object::list_files(store, *wt.state.base_root, {});
    if (listed) wt.base = std::move(*listed);
    else wt.base = TROV_TRY(read_base_json(trov / "base.json"));
  } else {
    wt.base = TROV_TRY(read_base_json(trov / "base.json"));
  }
  if (from_store) wt.stored_base = StoredBase(wt.base);

  applied_job.join();
  cache_job.join();
  if (applied) {
    if (cached && cached->key == key) {
      wt.applied = std::move(cached->applied);
      wt.applied_on_disk = cached->digest;
      wt.applied_text = std::make_shared<const FileText>(std::move(*applied));
      return wt;
    }
    auto parsed = read_applied_from_bytes(applied->bytes());
    if (!parsed) {
      return std::unexpected(
          client::Error(std::move(parsed).error()).context(fmt::format("parsing {}", applied_path.string())));
    }
    wt.applied = std::move(*parsed);
    wt.applied_on_disk = applied_digest(wt.applied);
    wt.applied_text = std::make_shared<const FileText>(std::move(*applied));
    write_applied_cache(root, key, *wt.applied_on_disk, wt.applied);
  } else if (applied.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error(applied.error(), "reading", applied_path));
  } else if (!wt.state.applied.empty() && !g_allow_missing_applied) {
    // Read as empty, the applied changesets' files would count as
    // unrecorded edits and a record would take them in.
    return std::unexpected(client::Error::user(
        fmt::format("{} is missing, but worktree.json lists {} applied changeset(s)", applied_path.string(),
                    wt.state.applied.size()),
        "`trov undo` puts the worktree back as it was before the last command; or check the project out again "
        "elsewhere with `trov checkout`"));
  }
  return wt;
}

AllowMissingApplied::AllowMissingApplied() : was_(g_allow_missing_applied) { g_allow_missing_applied = true; }
AllowMissingApplied::~AllowMissingApplied() { g_allow_missing_applied = was_; }

client::Result<void> store_base(Worktree& wt) {
  if (wt.state.base_root && wt.stored_base.same_as(wt.base)) return {};
  auto store = TROV_TRY(open_store(wt));
  auto txn = TROV_TRY(local::begin_immediate(store));
  std::optional<Hash> root;
  bool have_old = false;
  if (wt.state.base_root) have_old = TROV_TRY(local::has_object(store, *wt.state.base_root));
  if (have_old) {
    ChangeMap changes = wt.stored_base.changes_to(wt.base);
    auto r = object::update_tree(store, *wt.state.base_root, changes);
    if (!r) return std::unexpected(client::Error(std::move(r).error()));
    root = *r;
  } else {
    auto r = object::tree_from_files(store, wt.base);
    if (!r) return std::unexpected(client::Error(std::move(r).error()));
    root = *r;
  }
  TROV_TRY(local::commit(std::move(txn)));
  wt.state.base_root = root;
  wt.stored_base = StoredBase(wt.base);
  remove_quietly(trov_dir(wt.root) / "base.json");
  return {};
}

struct StagedApplied::Job {
  std::vector<Uuid> ids;   // of the applied set staged, in order
  WrittenChanges written;  // the caller's text
  std::string head, tail;  // of applied.json, around written.json
  std::optional<Hash> digest;  // of the set staged, when its changes were given
  // The index's bytes, with their digest, made from the base root that
  // stands here; none when they are those on disk.
  std::optional<Hash> index_root;
  std::optional<Bytes> index;
  bool index_made = false;
  platform::SysResult<platform::StagedFile> file = std::unexpected(std::error_code());
  // applied.cache's bytes for the set staged (their key set once the file
  // is in place), made as soon as its digest is known (when its changes
  // were given), on a thread that the save takes over: the work it shares
  // with that thread outlives the job.
  struct Cache {
    std::latch known{1};  // the digest
    Hash digest;
    std::vector<std::vector<FileChange>> others;  // copied: wt.applied may change after staging
    std::vector<AppliedSetView> sets;
    Bytes bytes;
  };
  std::shared_ptr<Cache> cache;
  std::jthread caching;
  std::jthread thread;
};

namespace {

// The index's bytes for the worktree as it stands, with their digest; none
// when the file holds them already.
std::optional<Bytes> index_to_write(const Worktree& wt) {
  Bytes bytes = write_index(wt.state.base_root, wt.base, wt.index);
  if (const BytesView on_disk = wt.index_on_disk();
      on_disk.size() == bytes.size() + 32 && on_disk.substr(0, bytes.size()) == bytes)
    return std::nullopt;
  Hash digest = hash::sha256(bytes);
  bytes.append(reinterpret_cast<const char*>(digest.bytes.data()), 32);
  return bytes;
}

client::Result<void> save_with(Worktree& wt, const WrittenChanges* written, StagedApplied::Job* staged,
                               std::jthread* cache_writer = nullptr) {
  auto trov = trov_dir(wt.root);
  if (auto c = platform::create_dirs(trov.string()); !c) return std::unexpected(io_error(c.error(), "creating", trov));
  TROV_TRY(store_base(wt));

  // The index and applied.cache are written on threads of their own while
  // applied.json is made and written. The index is in place before
  // applied.json is, so that a failed save has changed no more than it did
  // before; applied.cache is only a cache, checked against applied.json
  // when read. Everything they read stays as it is until they are joined.
  if (staged) staged->thread.join();
  // The index made while the applied set was staged serves while the base
  // root is the one it was made from.
  std::optional<Bytes>* index_ahead =
      staged && staged->index_made && staged->index_root == wt.state.base_root ? &staged->index : nullptr;
  std::optional<Bytes> index_bytes;
  client::Result<void> index_written;
  std::jthread index_job([&] {
    std::optional<Bytes> made = index_ahead ? std::move(*index_ahead) : index_to_write(wt);
    if (!made) return;
    index_written = write_file_atomic(trov / "index", *made);
    if (!index_written) return;
    remove_quietly(trov / "index.json");
    index_bytes = std::move(made);
  });
  auto index_done = [&]() -> client::Result<void> {
    index_job.join();
    TROV_TRY(std::move(index_written));
    // (The old bytes go while the process ends: a long mapping's unmapping
    // waits for every other thread's page faults.)
    if (index_bytes)
      platform::drop_soon(std::exchange(wt.index_bytes, std::make_shared<const FileText>(std::move(*index_bytes))));
    return {};
  };
  // applied.json before worktree.json: a worktree.json listing a changeset
  // is never read with an applied.json that lacks its changes.
  std::jthread cache_job;  // joined when the save returns, unless the caller takes it
  // What was staged serves while the applied set has the changesets it was
  // staged for (their changes are the caller's to keep).
  if (staged) {
    bool same_ids = staged->ids.size() == wt.applied.size();
    size_t k = 0;
    for (auto at = wt.applied.begin(); same_ids && at != wt.applied.end(); ++at) same_ids = staged->ids[k++] == at->first;
    if (!same_ids) staged = nullptr;
  }
  if (Hash digest = staged && staged->digest ? *staged->digest : applied_digest(wt.applied);
      digest != wt.applied_on_disk) {
    const std::filesystem::path applied_path = trov / "applied.json";
    std::shared_ptr<const FileText> json;  // none when staged: the text is the caller's
    if (!staged)
      json = std::make_shared<const FileText>(written ? applied_json(wt.applied, *written) : applied_json(wt.applied));
    // The copy's bytes: made while the caller went on, for the set staged
    // (which is this one: its digest is the staged one), else made here
    // from wt.applied. They are tied to applied.json once it is in place
    // (none: it is not, and the copy is not written), and written while the
    // process goes on (by the time it ends, when the command ends it).
    std::shared_ptr<StagedApplied::Job::Cache> ahead = staged ? staged->cache : nullptr;
    std::jthread caching = ahead ? std::move(staged->caching) : std::jthread();
    // The key, once applied.json is in place; none when this block is left
    // before (the copy is then not written).
    struct Placed {
      std::promise<std::optional<Hash>> key;
      bool told = false;
      void tell(std::optional<Hash> k) {
        if (!std::exchange(told, true)) key.set_value(k);
      }
      ~Placed() { tell(std::nullopt); }
    } placed;
    cache_job = std::jthread([&wt, digest, ahead, caching = std::move(caching),
                              key = placed.key.get_future()]() mutable {
      if (caching.joinable()) caching.join();
      Bytes bytes = ahead ? std::move(ahead->bytes) : encode_applied_cache(Hash{}, digest, wt.applied);
      const std::optional<Hash> tied = key.get();
      if (!tied) return;
      set_applied_cache_key(bytes, *tied);
      platform::leave_to_exit([path = applied_cache_path(wt.root).string(), bytes = std::move(bytes)] {
        (void)platform::write_file_atomic(path, bytes);
      });
    });
    TROV_TRY(index_done());
    if (staged) {
      if (!staged->file) return std::unexpected(io_error(staged->file.error(), "writing", applied_path));
      if (auto w = staged->file->put_in_place(); !w) return std::unexpected(io_error(w.error(), "writing", applied_path));
    } else if (wt.applied_on_disk) {
      // Another digest than the file's is other bytes: no need to read them.
      TROV_TRY(write_file_atomic(applied_path, json->bytes()));
    } else {
      TROV_TRY(write_if_changed(applied_path, json->bytes()));
    }
    placed.tell(applied_json_key(wt.root));
    wt.applied_on_disk = digest;
    platform::drop_soon(std::exchange(wt.applied_text, json));
  } else {
    TROV_TRY(index_done());
  }
  TROV_TRY(write_state_file(trov / "worktree.json", wt.state));
  if (wt.compose_memo) {
    size_t live = 0;
    for (const auto& [id, changes] : wt.applied) live += changes.size();
    TROV_TRY(wt.compose_memo->write_if_changed(trov / "composed", live));
    keep_memo_composition(wt);
  }
  close_change(wt);
  if (cache_writer) *cache_writer = std::move(cache_job);
  return {};
}

}  // namespace

StagedApplied::StagedApplied() = default;
StagedApplied::StagedApplied(std::unique_ptr<Job> job) : job_(std::move(job)) {}
StagedApplied::~StagedApplied() = default;
StagedApplied::StagedApplied(StagedApplied&&) noexcept = default;
StagedApplied& StagedApplied::operator=(StagedApplied&&) noexcept = default;

// How many changes of other changesets the staging copies to make
// applied.cache's bytes ahead.
constexpr size_t CACHE_COPIES = 4096;

StagedApplied stage_applied(const Worktree& wt, const WrittenChanges& written,
                            const std::vector<FileChange>* changes) {
  auto job = std::make_unique<StagedApplied::Job>();
  // The set staged: the applied one with the written changeset among them.
  for (const auto& entry : wt.applied) job->ids.push_back(entry.first);
  if (!wt.applied.contains(written.id))
    job->ids.insert(std::lower_bound(job->ids.begin(), job->ids.end(), written.id), written.id);
  // What the text and the digest take of wt.applied is taken here, so that
  // it need not stay as it is once this returns; the thread writes the file.
  size_t at = 0;
  std::string around = applied_json_adding(wt.applied, WrittenChanges{written.id, {}}, &at);
  job->head = around.substr(0, at);
  job->tail = around.substr(at);
  job->written = written;
  std::optional<DigestAround> digest_around;
  if (changes) digest_around = applied_digest_around(wt.applied, written.id);
  const std::string path = (trov_dir(wt.root) / "applied.json").string();
  StagedApplied::Job* j = job.get();
  j->index_root = wt.state.base_root;
  // Only beside few changes of other changesets, which it copies.
  size_t others = 0;
  for (const auto& [id, list] : wt.applied)
    if (id != written.id) others += list.size();
  if (changes && others <= CACHE_COPIES) {
    auto cache = std::make_shared<StagedApplied::Job::Cache>();
    cache->others.reserve(job->ids.size());
    for (const Uuid& id : job->ids) {
      if (id == written.id) {
        cache->sets.push_back({id, *changes});
      } else {
        cache->others.push_back(wt.applied.at(id));
        cache->sets.push_back({id, cache->others.back()});
      }
    }
    job->caching = std::jthread([cache] {
      cache->known.wait();
      cache->bytes = encode_applied_cache(Hash{}, cache->digest, cache->sets);
    });
    job->cache = std::move(cache);
  }
  job->thread = std::jthread([j, &wt, path, changes, digest_around = std::move(digest_around)] {
    std::jthread indexing([j, &wt] {
      j->index = index_to_write(wt);
      j->index_made = true;
    });
    const std::string_view pieces[] = {j->head, j->written.json, j->tail};
    std::jthread digesting;
    if (digest_around)
      digesting = std::jthread([&] {
        j->digest = applied_digest_with(*digest_around, *changes);
        if (j->cache) {
          j->cache->digest = *j->digest;
          j->cache->known.count_down();
        }
      });
    j->file = platform::StagedFile::write(path, pieces);
  });
  return StagedApplied(std::move(job));
}

client::Result<void> save(Worktree& wt) { return save_with(wt, nullptr, nullptr); }
client::Result<void> save(Worktree& wt, const WrittenChanges& written) { return save_with(wt, &written, nullptr); }
client::Result<void> save(Worktree& wt, StagedApplied staged) {
  std::jthread cache_writer;  // joined as the save returns
  return save(wt, std::move(staged), cache_writer);
}
client::Result<void> save(Worktree& wt, StagedApplied staged, std::jthread& cache_writer) {
  StagedApplied::Job* job = staged.job();
  if (!job) return save_with(wt, nullptr, nullptr, &cache_writer);
  return save_with(wt, &job->written, job, &cache_writer);
}

std::optional<std::string_view> applied_changes_text(const Worktree& wt, const Uuid& id) {
  // The text is searched while the set is checked.
  bool same_set = false;
  std::jthread checking([&] { same_set = applied_text_holds(wt); });
  auto found = applied_changes_text_unchecked(wt, id);
  checking.join();
  return same_set ? found : std::nullopt;
}

bool applied_text_holds(const Worktree& wt) {
  return wt.applied_text && wt.applied_on_disk && applied_digest(wt.applied) == *wt.applied_on_disk;
}

std::optional<std::string_view> applied_changes_text_unchecked(const Worktree& wt, const Uuid& id) {
  if (!wt.applied_text || !wt.applied_on_disk) return std::nullopt;
  const std::string wanted = id.to_string();
  json::Reader r(wt.applied_text->bytes(), json::Input::Bytes);
  auto found = [&]() -> json::Result<std::optional<std::string_view>> {
    const char open = TROV_TRY(r.begin_container("a map", true, false));
    bool first = true;
    while (auto key = TROV_TRY(r.next_key(first))) {
      const bool match = *key == wanted;
      TROV_TRY(r.colon());
      r.peek_ws();
      const size_t from = r.offset();
      if (match && wt.applied.size() == 1) {
        // The set's only changeset (as the digest checks): its value runs
        // to the closing brace, less white space, and need not be read.
        const std::string_view text(wt.applied_text->bytes());
        size_t to = text.find_last_of('}');
        if (to != std::string_view::npos && to > from) {
          while (to > from && std::string_view(" \t\n\r").find(text[to - 1]) != std::string_view::npos) --to;
          return std::optional<std::string_view>(text.substr(from, to - from));
        }
      }
      TROV_TRY(r.skip_value());
      if (match) return std::optional<std::string_view>(wt.applied_text->bytes().substr(from, r.offset() - from));
    }
    TROV_TRY(r.end_container(open, {}));
    return std::optional<std::string_view>{};
  }();
  return found ? *found : std::nullopt;
}

client::Result<WorktreeState> open_state(const std::filesystem::path& root, const std::filesystem::path& data_dir) {
  TROV_TRY(lock(root));
  // Temporary files of writes that were cut short go first (quietly).
  auto trov = trov_dir(root);
  for (const auto& dir : {trov, trov / "ops", trov / "ops" / "redo"}) platform::remove_stale_temps(dir.string());
  TROV_TRY(finish_unfinished(root, data_dir));
  return read_state(root);
}

Worktree unloaded(const std::filesystem::path& root, const std::filesystem::path& data_dir, WorktreeState state) {
  Worktree wt;
  wt.root = root;
  wt.data_dir = data_dir;
  wt.state = std::move(state);
  return wt;
}

client::Result<Worktree> open(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                               LoadOptions options) {
  TROV_TRY(open_state(root, data_dir));
  return load(root, data_dir, options);
}

client::Result<std::optional<Worktree>> discover(const std::filesystem::path& dir,
                                                 const std::filesystem::path& data_dir) {
  auto root = find_root(dir);
  if (!root) return std::optional<Worktree>{};
  return std::optional<Worktree>(TROV_TRY(open(*root, data_dir)));
}

client::Result<Worktree> create(const std::filesystem::path& root, const std::filesystem::path& data_dir,
                                WorktreeState state, FileMap base) {
  auto trov = trov_dir(root);
  if (auto c = platform::create_dirs(trov.string()); !c) return std::unexpected(io_error(c.error(), "creating", trov));
  TROV_TRY(lock(root));
  Worktree wt;
  wt.root = root;
  wt.data_dir = data_dir;
  wt.state = std::move(state);
  wt.base = std::move(base);
  TROV_TRY(save(wt));
  return wt;
}

client::Result<void> write_file_atomic(const std::filesystem::path& path, BytesView bytes) {
  if (auto w = platform::write_file_atomic(path.string(), bytes); !w) {
    return std::unexpected(io_error(w.error(), "writing", path));
  }
  return {};
}

client::Result<bool> retarget_state(const std::filesystem::path& root, std::string_view server,
                                    std::string_view project, std::string_view new_server,
                                    std::string_view new_project) {
  auto state = TROV_TRY(read_state(root));
  if (state.server != server || state.project != project) return false;
  state.server = std::string(new_server);
  state.project = std::string(new_project);
  TROV_TRY(write_state_file(state_path(root), state));
  return true;
}

std::filesystem::path abs_path(const Worktree& wt, std::string_view path) { return wt.root / path; }

}  // namespace trov::worktree
