#include "lib/worktree/expected.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <iterator>

#include "core/hash.h"
#include "core/utf8.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/compose_memo.h"
#include "lib/worktree/index.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/worktree.h"
#include "platform/discard.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace trov::worktree {

namespace {

constexpr std::string_view MAGIC = "TROVEXP1";
constexpr uint8_t F_COMPOSED = 0x01, F_EXEC = 0x02, F_LINK = 0x04, F_TRACKED = 0x08;

// Past this many files to hash (or bytes to read) the quick way gives up:
// the whole scan hashes them once and keeps their stats in the index, where
// the quick way would hash them again each time.
constexpr size_t QUICK_HASH_FILES = 256;
constexpr uint64_t QUICK_HASH_BYTES = 64ull << 20;

std::filesystem::path expected_path(const std::filesystem::path& root) { return trov_dir(root) / "expected"; }

std::optional<FileIdentity> applied_identity(const std::filesystem::path& root) {
  auto st = platform::stat_path((trov_dir(root) / "applied.json").string());
  if (!st || st->kind != platform::EntryKind::File) return std::nullopt;
  return FileIdentity{st->dev, st->ino, st->size, st->mtime_ns, st->ctime_ns};
}

// The key at the head of the file kept under root. A file whose rest does
// not read is removed by the quick scan that finds it so, so that the next
// composition is kept again.
std::optional<Hash> head_key(const std::filesystem::path& root) {
  auto head = platform::read_file_head(expected_path(root).string(), MAGIC.size() + 32);
  if (!head || head->size() != MAGIC.size() + 32 || std::string_view(*head).substr(0, MAGIC.size()) != MAGIC)
    return std::nullopt;
  Hash h;
  std::memcpy(h.bytes.data(), head->data() + MAGIC.size(), 32);
  return h;
}

}  // namespace

Hash expected_key(const Hash& base_root, const std::vector<Uuid>& order, const Hash& applied_digest) {
  Bytes b;
  b.append(MAGIC);
  append_hash(b, base_root);
  append_u32(b, static_cast<uint32_t>(order.size()));
  for (const Uuid& id : order) b.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  append_hash(b, applied_digest);
  return hash::sha256(b);
}

Bytes encode_expected(const Hash& key, const Hash& digest, const std::optional<FileIdentity>& applied_file,
                      const std::vector<std::pair<Uuid, uint32_t>>& counts, const FileMap& composed,
                      const std::vector<std::string_view>& tracked) {
  Bytes out;
  out.reserve(128 + counts.size() * 20 + composed.size() * 96);
  out.append(MAGIC);
  append_hash(out, key);
  append_hash(out, digest);
  out.push_back(applied_file ? 1 : 0);
  if (applied_file)
    for (uint64_t v : {applied_file->dev, applied_file->ino, applied_file->size, applied_file->mtime_ns,
                       applied_file->ctime_ns})
      append_u64(out, v);
  append_u32(out, static_cast<uint32_t>(counts.size()));
  for (const auto& [id, n] : counts) {
    out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    append_u32(out, n);
  }
  const size_t count_at = out.size();
  append_u32(out, 0);
  uint32_t count = 0;
  auto entry = [&](std::string_view path, const FileRef* ref, bool is_tracked) {
    uint8_t flags = is_tracked ? F_TRACKED : 0;
    if (ref) {
      flags |= F_COMPOSED;
      if (ref->exec) flags |= F_EXEC;
      if (ref->link) flags |= F_LINK;
    }
    append_u32(out, static_cast<uint32_t>(path.size()));
    out.append(path);
    out.push_back(static_cast<char>(flags));
    if (ref) append_hash(out, ref->blob);
    ++count;
  };
  // Both runs are in path order: merged into one.
  auto c = composed.begin();
  auto t = tracked.begin();
  while (c != composed.end() || t != tracked.end()) {
    if (t == tracked.end() || (c != composed.end() && std::string_view(c->first) < *t)) {
      entry(c->first, &c->second, false);
      ++c;
    } else if (c == composed.end() || *t < std::string_view(c->first)) {
      entry(*t, nullptr, true);
      ++t;
    } else {
      entry(c->first, &c->second, true);
      ++c;
      ++t;
    }
  }
  for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<char>((count >> (8 * i)) & 0xff);
  seal(out);
  return out;
}

std::optional<ExpectedFiles> decode_expected(Bytes bytes) {
  ExpectedFiles out;
  out.bytes = std::make_unique<const Bytes>(std::move(bytes));
  auto body = sealed_body(*out.bytes, MAGIC);
  if (!body) return std::nullopt;
  BinReader r(*body);
  uint32_t sets = 0, count = 0;
  uint8_t seen = 0;
  if (!r.hash(out.key) || !r.hash(out.digest) || !r.bytes(&seen, 1) || seen > 1) return std::nullopt;
  if (seen) {
    FileIdentity f;
    if (!r.u64(f.dev) || !r.u64(f.ino) || !r.u64(f.size) || !r.u64(f.mtime_ns) || !r.u64(f.ctime_ns))
      return std::nullopt;
    out.applied_file = f;
  }
  if (!r.u32(sets)) return std::nullopt;
  for (uint32_t i = 0; i < sets; ++i) {
    Uuid id;
    uint32_t n = 0;
    if (!r.bytes(id.bytes.data(), id.bytes.size()) || !r.u32(n)) return std::nullopt;
    out.counts.emplace_back(id, n);
  }
  if (!r.u32(count)) return std::nullopt;
  out.entries.reserve(std::min<size_t>(count, body->size() / 5));
  std::string_view prev;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::string_view path;
    if (!r.u32(len) || !r.view(path, len)) return std::nullopt;
    if (!is_utf8(path) || (i > 0 && !(prev < path))) return std::nullopt;
    uint8_t flags = 0;
    if (!r.bytes(&flags, 1) || (flags & ~(F_COMPOSED | F_EXEC | F_LINK | F_TRACKED))) return std::nullopt;
    ExpectedFiles::Entry e{path, std::nullopt, (flags & F_TRACKED) != 0};
    if (flags & F_COMPOSED) {
      FileRef ref;
      if (!r.hash(ref.blob)) return std::nullopt;
      ref.exec = flags & F_EXEC;
      ref.link = flags & F_LINK;
      e.ref = ref;
    } else if (!e.tracked || (flags & (F_EXEC | F_LINK))) {
      return std::nullopt;
    }
    out.entries.push_back(e);
    prev = path;
  }
  if (!r.done()) return std::nullopt;
  return out;
}

namespace {

// The key of what a loaded worktree has applied; none when it keeps no file.
std::optional<Hash> key_of(const Worktree& wt) {
  if (wt.state.history || !wt.state.base_root || !wt.applied_on_disk) return std::nullopt;
  return expected_key(*wt.state.base_root, wt.state.applied, *wt.applied_on_disk);
}

void write_expected(const Worktree& wt, const Hash& key, const FileMap& composed) {
  std::vector<std::pair<Uuid, uint32_t>> counts;
  std::vector<std::string_view> tracked;
  for (const Uuid& id : wt.state.applied) {
    auto it = wt.applied.find(id);
    if (it != wt.applied.end()) counts.emplace_back(id, static_cast<uint32_t>(it->second.size()));
  }
  for (const auto& [id, changes] : wt.applied)
    for (const FileChange& c : changes)
      if (c.new_ && !wt.base.contains(c.path)) tracked.push_back(c.path);
  std::sort(tracked.begin(), tracked.end());
  tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());
  (void)platform::write_file_atomic(
      expected_path(wt.root).string(),
      encode_expected(key, *wt.applied_on_disk, applied_identity(wt.root), counts, composed, tracked));
}

}  // namespace

void keep_expected(const Worktree& wt, const FileMap& composed) {
  const auto key = key_of(wt);
  if (key && head_key(wt.root) != key) write_expected(wt, *key, composed);
}

void keep_memo_composition(const Worktree& wt) {
  // Only a composition made by this command can be of what it applied; one
  // read back from disk is of an earlier state, unless nothing changed.
  if (!wt.compose_memo || !wt.compose_memo->made_whole()) return;
  const auto key = key_of(wt);
  if (!key || head_key(wt.root) == key) return;
  if (const auto* whole = wt.compose_memo->whole(composition_key(wt.base, wt.state.applied, wt.applied)))
    write_expected(wt, *key, whole->files);
}

client::Result<std::optional<QuickScan>> quick_unrecorded(const std::filesystem::path& root,
                                                          const WorktreeState& state) {
  using None = std::optional<QuickScan>;
  if (state.history || !state.base_root) return None{};
  platform::grow_heaps_in_large_steps();
  // The walk and the reading of the kept composition need nothing read
  // below: both run while the index is read. The walk's memo is read before
  // the index, so that the walk starts at once.
  auto walked = std::async(std::launch::async, [&root, &state, memo = load_walk_memo(root)]() mutable {
    return walk_files(root, state.view, nullptr, 1024, std::move(memo));
  });
  auto kept_read = std::async(std::launch::async, [&]() -> std::optional<ExpectedFiles> {
    auto kept_bytes = platform::read_file(expected_path(root).string());
    if (!kept_bytes) return std::nullopt;
    auto kept = decode_expected(std::move(*kept_bytes));
    if (!kept) {
      // Damaged: it goes, and the whole way keeps a new one.
      std::error_code ec;
      std::filesystem::remove(expected_path(root), ec);
    }
    return kept;
  });
  auto index_bytes = platform::read_file((trov_dir(root) / "index").string());
  if (!index_bytes) return None{};
  struct Stat {
    std::string_view path;
    IndexEntry entry;
  };
  std::vector<Stat> stats;
  std::vector<std::string_view> base_paths;
  stats.reserve(index_bytes->size() / 64);
  std::optional<Hash> base_id;
  // Its digest is checked on another thread meanwhile.
  auto digest_ok = std::async(std::launch::async, [&] { return index_digest_ok(*index_bytes); });
  bool valid = visit_index_unchecked(*index_bytes, base_id,
                                     [&](std::string_view path, const FileRef* base, const IndexEntry* st) {
                                       if (base) base_paths.push_back(path);
                                       if (st) stats.push_back(Stat{path, *st});
                                     });
  if (!digest_ok.get() || !valid || base_id != state.base_root) return None{};

  std::optional<ExpectedFiles> kept = kept_read.get();
  if (!kept) return None{};
  std::optional<Hash> digest;
  if (kept->applied_file && applied_identity(root) == kept->applied_file) digest = kept->digest;
  else digest = applied_digest_on_disk(root);
  if (!digest || kept->key != expected_key(*state.base_root, state.applied, *digest)) return None{};

  // The tracked paths: the base's and the applied changesets' new files.
  std::vector<std::string_view> tracked;
  tracked.reserve(base_paths.size() + 64);
  {
    auto b = base_paths.begin();
    for (const ExpectedFiles::Entry& e : kept->entries) {
      if (!e.tracked) continue;
      for (; b != base_paths.end() && *b < e.path; ++b) tracked.push_back(*b);
      if (b != base_paths.end() && *b == e.path) ++b;
      tracked.push_back(e.path);
    }
    tracked.insert(tracked.end(), b, base_paths.end());
  }

  std::vector<ScanFile> files = TROV_TRY(walked.get());
  add_tracked(root, state.view, files, tracked);

  // Both in path order: each run of files finds its first stat and goes on
  // from there.
  std::atomic<size_t> uncached{0};
  std::atomic<uint64_t> uncached_bytes{0};
  platform::parallel_runs(files.size(), PATH_RUN, [&](size_t lo, size_t hi) {
    auto it = std::lower_bound(stats.begin(), stats.end(), std::string_view(files[lo].rel),
                               [](const Stat& s, std::string_view p) { return s.path < p; });
    size_t n = 0;
    uint64_t bytes = 0;
    for (size_t k = lo; k < hi; ++k) {
      ScanFile& f = files[k];
      int c = -1;
      while (it != stats.end() && (c = it->path.compare(f.rel)) < 0) ++it;
      if (it != stats.end() && c == 0) {
        const IndexEntry& e = it->entry;
        if (e.size == f.size && e.mtime_ns == f.mtime_ns && e.link == f.link) {
          f.cached = true;
          f.blob = e.blob;
          continue;
        }
      }
      ++n;
      bytes += f.size;
    }
    uncached += n;
    uncached_bytes += bytes;
  });
  if (uncached > QUICK_HASH_FILES || uncached_bytes > QUICK_HASH_BYTES) return None{};
  TROV_TRY(hash_uncached(root, files));

  // What diff_file_maps gives for the composition against these files: by
  // runs of files, each with the composed paths from its first file's up to
  // the next run's (the first run from the start, the last to the end).
  QuickScan out;
  out.counts = std::move(kept->counts);
  const auto& entries = kept->entries;
  const size_t runs = std::max<size_t>(1, (files.size() + PATH_RUN - 1) / PATH_RUN);
  std::vector<std::vector<Unrecorded>> found(runs);
  auto entry_at = [&](size_t k) {
    if (k == 0) return entries.begin();
    if (k >= files.size()) return entries.end();
    return std::lower_bound(entries.begin(), entries.end(), std::string_view(files[k].rel),
                            [](const ExpectedFiles::Entry& e, std::string_view p) { return e.path < p; });
  };
  platform::parallel_for(runs, [&](size_t r) {
    std::vector<Unrecorded>& changes = found[r];
    const size_t lo = r * PATH_RUN, hi = std::min(files.size(), lo + PATH_RUN);
    auto e = entry_at(lo);
    const auto e_end = r + 1 == runs ? entries.end() : entry_at(hi);
    auto skip_uncomposed = [&] {
      while (e != e_end && !e->ref) ++e;
    };
    skip_uncomposed();
    auto f = files.begin() + static_cast<ptrdiff_t>(lo);
    const auto f_end = files.begin() + static_cast<ptrdiff_t>(hi);
    while (e != e_end || f != f_end) {
      int c = e == e_end ? 1 : f == f_end ? -1 : e->path.compare(f->rel);
      if (c < 0) {
        changes.push_back(Unrecorded{std::string(e->path), "deleted", e->ref, std::nullopt});
        ++e;
      } else if (c > 0) {
        changes.push_back(Unrecorded{f->rel, "added", std::nullopt, f->ref()});
        ++f;
      } else {
        FileRef cur = f->ref();
        if (e->ref->blob != cur.blob) changes.push_back(Unrecorded{f->rel, "modified", e->ref, cur});
        else if (e->ref->exec != cur.exec) changes.push_back(Unrecorded{f->rel, "mode", e->ref, cur});
        ++e;
        ++f;
      }
      skip_uncomposed();
    }
  });
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(out.changes));
  platform::discard(std::move(files));
  platform::discard(std::move(stats));
  platform::discard(std::move(kept));
  platform::discard(std::move(index_bytes));
  platform::discard(std::move(tracked));
  platform::discard(std::move(base_paths));
  return std::optional<QuickScan>(std::move(out));
}

}  // namespace trov::worktree
