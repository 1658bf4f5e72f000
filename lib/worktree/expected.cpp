#include "lib/worktree/expected.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>

#include "core/hash.h"
#include "lib/worktree/applied_cache.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/compose_memo.h"
#include "lib/worktree/index.h"
#include "lib/worktree/scan.h"
#include "lib/worktree/sorted_paths.h"
#include "lib/worktree/worktree.h"
#include "platform/discard.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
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

namespace {

void append_head(Bytes& out, const Hash& key, const Hash& digest, const std::optional<FileIdentity>& applied_file,
                 const std::vector<std::pair<Uuid, uint32_t>>& counts) {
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
}

// The entries of the composed files [c, c_end) and of the tracked paths
// [t, t_end), both in path order, merged into one run; how many.
template <class It>
uint32_t append_entries_of(Bytes& out, It c, It c_end, std::vector<std::string_view>::const_iterator t,
                           std::vector<std::string_view>::const_iterator t_end) {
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
  while (c != c_end || t != t_end) {
    if (t == t_end || (c != c_end && std::string_view(c->first) < *t)) {
      entry(c->first, &c->second, false);
      ++c;
    } else if (c == c_end || *t < std::string_view(c->first)) {
      entry(*t, nullptr, true);
      ++t;
    } else {
      entry(c->first, &c->second, true);
      ++c;
      ++t;
    }
  }
  return count;
}

// Puts the count of entries in the u32 at `at`.
void set_count(Bytes& out, size_t at, uint32_t count) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((count >> (8 * i)) & 0xff);
}

// `composed`: (path, FileRef) pairs in path order.
template <class Composed>
void append_entries(Bytes& out, const Composed& composed, const std::vector<std::string_view>& tracked) {
  const size_t count_at = out.size();
  append_u32(out, 0);
  set_count(out, count_at, append_entries_of(out, composed.begin(), composed.end(), tracked.begin(), tracked.end()));
}

// The same for pairs it can index, a long run of them in runs on several
// threads (each run with the tracked paths from its first file's path up to
// the next run's).
void append_entries(Bytes& out, std::span<const std::pair<std::string_view, FileRef>> composed,
                    const std::vector<std::string_view>& tracked) {
  constexpr size_t RUN = 4096;
  const size_t runs = (composed.size() + RUN - 1) / RUN;
  if (runs < 4) {
    append_entries<decltype(composed)>(out, composed, tracked);
    return;
  }
  auto tracked_from = [&](size_t r) {
    if (r == 0) return tracked.begin();
    if (r >= runs) return tracked.end();
    return std::lower_bound(tracked.begin(), tracked.end(), composed[r * RUN].first);
  };
  const size_t count_at = out.size();
  append_u32(out, 0);
  const uint32_t count = append_runs(out, runs, [&](size_t r, Bytes& part) {
    const size_t lo = r * RUN, hi = std::min(composed.size(), lo + RUN);
    part.reserve((hi - lo) * 96);
    return append_entries_of(part, composed.begin() + static_cast<std::ptrdiff_t>(lo),
                             composed.begin() + static_cast<std::ptrdiff_t>(hi), tracked_from(r), tracked_from(r + 1));
  });
  set_count(out, count_at, count);
}

}  // namespace

Bytes encode_expected(const Hash& key, const Hash& digest, const std::optional<FileIdentity>& applied_file,
                      const std::vector<std::pair<Uuid, uint32_t>>& counts, const FileMap& composed,
                      const std::vector<std::string_view>& tracked) {
  Bytes out;
  out.reserve(128 + counts.size() * 20 + composed.size() * 96);
  append_head(out, key, digest, applied_file, counts);
  append_entries(out, composed, tracked);
  seal(out);
  return out;
}

namespace {

template <class Composed>
ExpectedDraft draft_of_composed(const FileMap& base, std::vector<std::pair<Uuid, uint32_t>> counts,
                                const std::vector<const std::vector<FileChange>*>& changes, const Composed& composed) {
  std::vector<std::string_view> tracked;
  for (const std::vector<FileChange>* list : changes)
    for (const FileChange& c : *list)
      if (c.new_ && !base.contains(c.path)) tracked.push_back(c.path);
  // One changeset's changes are in path order already.
  if (!std::is_sorted(tracked.begin(), tracked.end())) std::sort(tracked.begin(), tracked.end());
  tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());
  ExpectedDraft d{std::move(counts), {}};
  d.entries.reserve(16 + composed.size() * 96);
  append_entries(d.entries, composed, tracked);
  return d;
}

}  // namespace

ExpectedDraft draft_expected(const FileMap& base, std::vector<std::pair<Uuid, uint32_t>> counts,
                             const std::vector<const std::vector<FileChange>*>& changes, const FileMap& composed) {
  return draft_of_composed(base, std::move(counts), changes, composed);
}

ExpectedDraft draft_expected(const FileMap& base, std::vector<std::pair<Uuid, uint32_t>> counts,
                             const std::vector<const std::vector<FileChange>*>& changes,
                             std::span<const std::pair<std::string_view, FileRef>> composed) {
  return draft_of_composed(base, std::move(counts), changes, composed);
}

namespace {

// Where the identity of applied.json sits in the file, when it holds one.
constexpr size_t IDENTITY_AT = MAGIC.size() + 65;

// The kept composition in place: its head decoded and where each entry
// starts, every length and flag checked, and the paths' order and UTF-8 by
// runs on several threads. The seal is not checked.
struct KeptView {
  Hash key;
  Hash digest;
  std::optional<FileIdentity> applied_file;
  std::vector<std::pair<Uuid, uint32_t>> counts;
  BytesView body;  // after the magic, without the seal
  std::vector<size_t> at;

  size_t size() const { return at.size(); }
  size_t path_len(size_t i) const {
    uint32_t v = 0;
    std::memcpy(&v, body.data() + at[i], 4);
    return v;
  }
  std::string_view path(size_t i) const { return body.substr(at[i] + 4, path_len(i)); }
  uint8_t flags(size_t i) const { return static_cast<uint8_t>(body[at[i] + 4 + path_len(i)]); }
  bool tracked(size_t i) const { return flags(i) & F_TRACKED; }
  // Where the composed blob's 32 bytes are, or null.
  const char* blob_at(size_t i) const {
    const size_t flags_at = at[i] + 4 + path_len(i);
    return body[flags_at] & F_COMPOSED ? body.data() + flags_at + 1 : nullptr;
  }
  std::optional<FileRef> composed(size_t i) const {
    const uint8_t f = flags(i);
    if (!(f & F_COMPOSED)) return std::nullopt;
    FileRef ref;
    std::memcpy(ref.blob.bytes.data(), body.data() + at[i] + 5 + path_len(i), 32);
    ref.exec = f & F_EXEC;
    ref.link = f & F_LINK;
    return ref;
  }
  size_t lower_bound(std::string_view p) const {
    return lower_bound_path(size(), [&](size_t i) { return path(i); }, p);
  }
};
static_assert(std::endian::native == std::endian::little, "the file's integers are read in place");

std::optional<KeptView> view_expected(BytesView bytes) {
  if (bytes.size() < MAGIC.size() + 32 || bytes.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  KeptView out;
  out.body = bytes.substr(MAGIC.size(), bytes.size() - MAGIC.size() - 32);
  BinReader r(out.body);
  uint32_t sets = 0, count = 0;
  uint8_t seen = 0;
  if (!r.hash(out.key) || !r.hash(out.digest) || !r.bytes(&seen, 1) || seen > 1) return std::nullopt;
  if (seen) {
    FileIdentity f;
    if (!r.u64(f.dev) || !r.u64(f.ino) || !r.u64(f.size) || !r.u64(f.mtime_ns) || !r.u64(f.ctime_ns))
      return std::nullopt;
    out.applied_file = f;
  }
  if (!r.u32(sets) || sets > out.body.size() / 20) return std::nullopt;
  out.counts.reserve(sets);
  for (uint32_t i = 0; i < sets; ++i) {
    Uuid id;
    uint32_t n = 0;
    if (!r.bytes(id.bytes.data(), id.bytes.size()) || !r.u32(n)) return std::nullopt;
    out.counts.emplace_back(id, n);
  }
  if (!r.u32(count) || count > out.body.size() / 5) return std::nullopt;
  out.at.reserve(count);
  const BytesView b = out.body;
  size_t pos = r.at();
  const size_t end = b.size();
  for (uint32_t i = 0; i < count; ++i) {
    if (end - pos < 5) return std::nullopt;
    uint32_t len = 0;
    std::memcpy(&len, b.data() + pos, 4);
    if (end - pos - 5 < len) return std::nullopt;
    out.at.push_back(pos);
    pos += 4 + len;
    const uint8_t flags = static_cast<uint8_t>(b[pos++]);
    if (flags & ~(F_COMPOSED | F_EXEC | F_LINK | F_TRACKED)) return std::nullopt;
    if (flags & F_COMPOSED) {
      if (end - pos < 32) return std::nullopt;
      pos += 32;
    } else if (!(flags & F_TRACKED) || (flags & (F_EXEC | F_LINK))) {
      return std::nullopt;
    }
  }
  if (pos != end) return std::nullopt;
  if (!paths_ascending(count, [&](size_t k) { return out.path(k); })) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ExpectedFiles> decode_expected(Bytes bytes) {
  ExpectedFiles out;
  out.bytes = std::make_unique<const Bytes>(std::move(bytes));
  if (!sealed_body(*out.bytes, MAGIC)) return std::nullopt;
  auto v = view_expected(*out.bytes);
  if (!v) return std::nullopt;
  out.key = v->key;
  out.digest = v->digest;
  out.applied_file = v->applied_file;
  out.counts = std::move(v->counts);
  out.entries.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i)
    out.entries.push_back(ExpectedFiles::Entry{v->path(i), v->composed(i), v->tracked(i)});
  return out;
}

namespace {

// The key of what a loaded worktree has applied; none when it keeps no file.
std::optional<Hash> key_of(const Worktree& wt) {
  if (wt.state.history || !wt.state.base_root || !wt.applied_on_disk) return std::nullopt;
  return expected_key(*wt.state.base_root, wt.state.applied, *wt.applied_on_disk);
}

ExpectedDraft draft_of(const Worktree& wt, const FileMap& composed) {
  std::vector<std::pair<Uuid, uint32_t>> counts;
  for (const Uuid& id : wt.state.applied) {
    auto it = wt.applied.find(id);
    if (it != wt.applied.end()) counts.emplace_back(id, static_cast<uint32_t>(it->second.size()));
  }
  std::vector<const std::vector<FileChange>*> changes;
  for (const auto& [id, list] : wt.applied) changes.push_back(&list);
  return draft_expected(wt.base, std::move(counts), changes, composed);
}

void write_expected(const std::filesystem::path& root, const Hash& key, const Hash& digest, const ExpectedDraft& d) {
  Bytes out;
  out.reserve(128 + d.counts.size() * 20 + d.entries.size() + 32);
  append_head(out, key, digest, applied_json_identity(root), d.counts);
  out.append(d.entries);
  seal(out);
  (void)platform::write_file_atomic(expected_path(root).string(), out);
}

void write_expected(const Worktree& wt, const Hash& key, const ExpectedDraft& d) {
  write_expected(wt.root, key, *wt.applied_on_disk, d);
}

}  // namespace

void keep_expected(const Worktree& wt, const FileMap& composed) {
  const auto key = key_of(wt);
  if (key && head_key(wt.root) != key) write_expected(wt, *key, draft_of(wt, composed));
}

std::function<void()> expected_keeper(const Worktree& wt, ExpectedDraft draft) {
  const auto key = key_of(wt);
  if (!key) return [] {};
  return [root = wt.root, key = *key, digest = *wt.applied_on_disk, draft = std::move(draft)] {
    if (head_key(root) != key) write_expected(root, key, digest, draft);
  };
}

void keep_memo_composition(const Worktree& wt) {
  // Only a composition made by this command can be of what it applied; one
  // read back from disk is of an earlier state, unless nothing changed.
  if (!wt.compose_memo || !wt.compose_memo->made_whole()) return;
  const auto key = key_of(wt);
  if (!key || head_key(wt.root) == key) return;
  if (const auto* whole = wt.compose_memo->whole(composition_key(wt.base, wt.state.applied, wt.applied)))
    write_expected(wt, *key, draft_of(wt, whole->files));
}

namespace {

// The kept composition as the quick scan reads it: the bytes and the
// entries found in them.
struct Kept {
  platform::MappedFile file;
  KeptView view;
};

std::optional<Kept> read_kept(const std::filesystem::path& root) {
  auto file = platform::MappedFile::open(expected_path(root).string(), true);
  if (!file) return std::nullopt;
  Kept kept;
  kept.file = std::move(*file);
  const BytesView bytes = kept.file.bytes();
  // Its seal is checked while its entries are found.
  auto sealed = std::async(std::launch::async, [&] { return sealed_body(bytes, MAGIC).has_value(); });
  auto view = view_expected(bytes);
  if (!sealed.get() || !view) {
    // Damaged: it goes, and the whole way keeps a new one.
    std::error_code ec;
    std::filesystem::remove(expected_path(root), ec);
    return std::nullopt;
  }
  kept.view = std::move(*view);
  return kept;
}

// The kept file again with another stat of applied.json, whose bytes still
// give the digest it holds (as a copied worktree's do): the next quick scan
// then takes the digest without reading applied.json.
void keep_applied_identity(const std::filesystem::path& root, const Kept& kept, const FileIdentity& now) {
  if (::access(trov_dir(root).c_str(), W_OK) != 0) return;  // a read-only worktree checks each time
  const BytesView bytes = kept.file.bytes();
  Bytes out;
  out.reserve(bytes.size() + 41);
  out.append(bytes.substr(0, IDENTITY_AT - 1));
  out.push_back(1);
  for (uint64_t v : {now.dev, now.ino, now.size, now.mtime_ns, now.ctime_ns}) append_u64(out, v);
  const size_t rest = IDENTITY_AT + (kept.view.applied_file ? 40 : 0);
  out.append(bytes.substr(rest, bytes.size() - 32 - rest));
  seal(out);
  (void)platform::write_file_atomic(expected_path(root).string(), out);
}

// A path where the working file may differ from the composition: a file
// (its blob known, or still to hash), or a composed path without a file.
struct Found {
  size_t file = SIZE_MAX;
  std::string_view path;  // when no file
  std::optional<FileRef> expected;
};
// What a run of files found.
struct RunFound {
  std::vector<Found> found;
  std::vector<std::string_view> missing;  // tracked paths the walk did not give
  size_t uncached = 0;
  uint64_t uncached_bytes = 0;
};

const char* change_kind(const std::optional<FileRef>& expected, const FileRef& current) {
  if (!expected) return "added";
  if (expected->blob != current.blob) return "modified";
  if (expected->exec != current.exec) return "mode";
  return nullptr;
}

// Orders a and b, an end (`in` false) coming after every path.
int order(bool a_in, std::string_view a, bool b_in, std::string_view b) {
  if (!a_in) return b_in ? 1 : 0;
  if (!b_in) return -1;
  return a.compare(b);
}

// Going through sorted data waits on memory more than on cores: a few
// threads more than for the other runs.
constexpr unsigned MATCH_THREADS = 8;

// One pass over the walked files, the index and the kept composition, all
// three in path order: by runs of files on several threads, each run with
// the entries from its first file's path up to the next run's (the first
// from the start, the last to the end). A file whose stat its index entry
// vouches for takes the blob recorded there.
std::vector<RunFound> match_files(std::vector<ScanFile>& files, const IndexView& index, const KeptView& kept) {
  const size_t runs = std::max<size_t>(1, (files.size() + PATH_RUN - 1) / PATH_RUN);
  std::vector<RunFound> out(runs);
  platform::parallel_for(runs, [&](size_t r) {
    RunFound& got = out[r];
    const size_t lo = r * PATH_RUN, hi = std::min(files.size(), lo + PATH_RUN);
    const bool last = r + 1 == runs;
    size_t i = r == 0 ? 0 : index.lower_bound(files[lo].rel);
    const size_t i_end = last ? index.size() : index.lower_bound(files[hi].rel);
    size_t k = r == 0 ? 0 : kept.lower_bound(files[lo].rel);
    const size_t k_end = last ? kept.size() : kept.lower_bound(files[hi].rel);
    size_t f = lo;
    while (f < hi || i < i_end || k < k_end) {
      const bool in_f = f < hi, in_i = i < i_end, in_k = k < k_end;
      const std::string_view pf = in_f ? std::string_view(files[f].rel) : std::string_view();
      const std::string_view pi = in_i ? index.path(i) : std::string_view();
      const std::string_view pk = in_k ? kept.path(k) : std::string_view();
      // Which of the three are at the first path.
      bool at_f = false, at_i, at_k;
      const int fi = order(in_f, pf, in_i, pi), fk = order(in_f, pf, in_k, pk);
      if (in_f && fi <= 0 && fk <= 0) {
        at_f = true;
        at_i = fi == 0;
        at_k = fk == 0;
      } else {
        const int ik = order(in_i, pi, in_k, pk);
        at_i = ik <= 0;
        at_k = ik >= 0;
      }
      if (at_f) {
        ScanFile& file = files[f];
        IndexView::StatAt st;
        const char* expected = at_k ? kept.blob_at(k) : nullptr;
        if (at_i && index.stat_at(i, st) && st.size == file.size && st.mtime_ns == file.mtime_ns &&
            st.link == file.link) {
          file.cached = true;
          // Most files are as composed: their blob and mode checked in place.
          if (expected && std::memcmp(expected, st.blob, 32) == 0 &&
              ((kept.flags(k) & F_EXEC) != 0) == (file.exec && !file.link))
            ;
          else {
            std::memcpy(file.blob.bytes.data(), st.blob, 32);
            got.found.push_back(Found{f, {}, at_k ? kept.composed(k) : std::nullopt});
          }
        } else {
          ++got.uncached;
          got.uncached_bytes += file.size;
          got.found.push_back(Found{f, {}, at_k ? kept.composed(k) : std::nullopt});
        }
      } else {
        const std::string_view path = at_i ? pi : pk;
        if ((at_i && index.has_base(i)) || (at_k && kept.tracked(k))) got.missing.push_back(path);
        if (at_k && kept.blob_at(k)) got.found.push_back(Found{SIZE_MAX, path, kept.composed(k)});
      }
      f += at_f;
      i += at_i;
      k += at_k;
    }
  }, MATCH_THREADS);
  return out;
}

}  // namespace

client::Result<std::optional<QuickScan>> quick_unrecorded(const std::filesystem::path& root,
                                                          const WorktreeState& state) {
  using None = std::optional<QuickScan>;
  if (state.history || !state.base_root) return None{};
  platform::grow_heaps_in_large_steps();
  // The walk and the reading of the kept composition need nothing read
  // below: both run while the index is read.
  auto walked = std::async(std::launch::async, [&] { return walk_files(root, state.view, nullptr, 1024); });
  auto kept_read = std::async(std::launch::async, [&] { return read_kept(root); });
  auto index_file = platform::MappedFile::open((trov_dir(root) / "index").string(), true);
  if (!index_file) return None{};
  const BytesView index_bytes = index_file->bytes();
  // Its digest is checked on another thread meanwhile.
  auto digest_ok = std::async(std::launch::async, [&] { return index_digest_ok(index_bytes); });
  const std::optional<IndexView> index = IndexView::of_unchecked(index_bytes);
  if (!digest_ok.get() || !index || index->base_id() != state.base_root) return None{};

  std::optional<Kept> kept = kept_read.get();
  if (!kept) return None{};
  const KeptView& view = kept->view;
  const auto identity = applied_json_identity(root);
  if (!identity || identity != view.applied_file) {
    const auto digest = applied_digest_on_disk(root);
    if (!digest || view.key != expected_key(*state.base_root, state.applied, *digest)) return None{};
    if (identity && applied_json_identity(root) == identity) keep_applied_identity(root, *kept, *identity);
  } else if (view.key != expected_key(*state.base_root, state.applied, view.digest)) {
    return None{};
  }

  std::vector<ScanFile> files = TROV_TRY(walked.get());
  std::vector<RunFound> runs = match_files(files, *index, view);
  // Tracked files the walk left out (ignored ones, say) are looked for
  // where they are; found ones take their place in a second pass.
  {
    std::vector<std::string_view> missing;
    for (const RunFound& r : runs) missing.insert(missing.end(), r.missing.begin(), r.missing.end());
    const size_t walked_files = files.size();
    if (!missing.empty()) add_tracked(root, state.view, files, missing);
    if (files.size() != walked_files) runs = match_files(files, *index, view);
  }
  size_t uncached = 0;
  uint64_t uncached_bytes = 0;
  for (const RunFound& r : runs) {
    uncached += r.uncached;
    uncached_bytes += r.uncached_bytes;
  }
  if (uncached > QUICK_HASH_FILES || uncached_bytes > QUICK_HASH_BYTES) return None{};
  {
    // Only the files to hash are gone through (each one is among those found).
    std::vector<size_t> at;
    for (const RunFound& r : runs)
      for (const Found& found : r.found)
        if (found.file != SIZE_MAX && !files[found.file].cached) at.push_back(found.file);
    std::vector<ScanFile> to_hash;
    to_hash.reserve(at.size());
    for (size_t i : at) to_hash.push_back(std::move(files[i]));
    auto hashed = hash_uncached(root, to_hash);
    for (size_t k = 0; k < at.size(); ++k) files[at[k]] = std::move(to_hash[k]);
    TROV_TRY(std::move(hashed));
  }

  QuickScan out;
  out.counts = view.counts;
  for (const RunFound& r : runs) {
    for (const Found& found : r.found) {
      if (found.file == SIZE_MAX) {
        out.changes.push_back(Unrecorded{std::string(found.path), "deleted", found.expected, std::nullopt});
        continue;
      }
      const ScanFile& file = files[found.file];
      const FileRef current = file.ref();
      if (const char* kind = change_kind(found.expected, current))
        out.changes.push_back(Unrecorded{file.rel, kind, found.expected, current});
    }
  }
  platform::discard(std::move(files));
  platform::discard(std::move(kept));
  platform::discard(std::move(*index_file));
  return std::optional<QuickScan>(std::move(out));
}

}  // namespace trov::worktree
