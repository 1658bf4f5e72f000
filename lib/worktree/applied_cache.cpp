#include "lib/worktree/applied_cache.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/sorted_paths.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/parallel.h"

namespace trov::worktree {

namespace {

constexpr std::string_view MAGIC = "TROVAPC6";
constexpr size_t DIGEST = 32;

// The seal covers all but the key (set once the file it is tied to is in
// place) and itself.
Hash seal_of(std::span<const std::string_view> pieces) {
  hash::Sha256 h;
  for (std::string_view p : pieces) h.update(p);
  return h.finish();
}

bool sealed_but_key(BytesView bytes) {
  if (bytes.size() < MAGIC.size() + 2 * DIGEST) return false;
  const std::string_view pieces[] = {bytes.substr(0, MAGIC.size()),
                                     bytes.substr(MAGIC.size() + DIGEST, bytes.size() - MAGIC.size() - 2 * DIGEST)};
  const Hash sum = seal_of(pieces);
  return BytesView(reinterpret_cast<const char*>(sum.bytes.data()), DIGEST) == bytes.substr(bytes.size() - DIGEST);
}

}  // namespace

Hash applied_json_key(const platform::FileIdentity& file) {
  Bytes b("trov applied.json\n");
  for (uint64_t v : {file.dev, file.ino, file.size, file.mtime_ns, file.ctime_ns}) append_u64(b, v);
  return hash::sha256(b);
}

std::optional<platform::FileIdentity> applied_json_identity(const std::filesystem::path& root) {
  auto st = platform::stat_path((trov_dir(root) / "applied.json").string());
  if (!st || st->kind != platform::EntryKind::File) return std::nullopt;
  return platform::FileIdentity::of(*st);
}

std::optional<Hash> applied_json_key(const std::filesystem::path& root) {
  auto identity = applied_json_identity(root);
  if (!identity) return std::nullopt;
  return applied_json_key(*identity);
}

void set_applied_cache_key(Bytes& bytes, const Hash& key) {
  if (bytes.size() >= MAGIC.size() + DIGEST) std::memcpy(bytes.data() + MAGIC.size(), key.bytes.data(), DIGEST);
}

std::filesystem::path applied_cache_path(const std::filesystem::path& root) {
  return trov_dir(root) / "applied.cache";
}

Bytes encode_applied_cache(const AppliedCache& c) { return encode_applied_cache(c.key, c.digest, c.applied); }

Bytes encode_applied_cache(const Hash& key, const Hash& digest, const AppliedChanges& applied) {
  std::vector<AppliedSetView> sets;
  for (const auto& [id, changes] : applied) sets.push_back({id, changes});
  return encode_applied_cache(key, digest, sets);
}

Bytes encode_applied_cache(const Hash& key, const Hash& digest, std::span<const AppliedSetView> applied) {
  // The changes are written in runs on several threads, each into its own
  // buffer of its exact size, and the runs then copied into place: a text
  // of many megabytes grown by doubling copies itself and touches twice its
  // memory.
  constexpr size_t RUN = 4096;
  struct Run {
    const FileChange* from;
    size_t n;
    Bytes bytes;
  };
  std::vector<Run> runs;
  for (const AppliedSetView& set : applied) {
    const std::span<const FileChange> changes = set.changes;
    for (size_t i = 0; i < changes.size(); i += RUN)
      runs.push_back({changes.data() + i, std::min(RUN, changes.size() - i), {}});
  }
  platform::parallel_for(runs.size(), [&](size_t k) {
    Run& r = runs[k];
    size_t size = 0;
    for (size_t i = 0; i < r.n; ++i) size += change_size(r.from[i]);
    r.bytes.reserve(size);
    for (size_t i = 0; i < r.n; ++i) append_change(r.bytes, r.from[i]);
  });
  // The heads of the file and of each set (kept in place: the pieces view
  // them), and the runs between them.
  std::vector<Bytes> heads;
  heads.reserve(applied.size() + 1);
  std::vector<std::string_view> pieces;
  Bytes& file_head = heads.emplace_back(MAGIC);
  append_hash(file_head, key);
  append_hash(file_head, digest);
  append_u32(file_head, static_cast<uint32_t>(applied.size()));
  pieces.push_back(file_head);
  size_t next_run = 0;
  for (const AppliedSetView& set : applied) {
    Bytes& head = heads.emplace_back(reinterpret_cast<const char*>(set.id.bytes.data()), set.id.bytes.size());
    append_u32(head, static_cast<uint32_t>(set.changes.size()));
    pieces.push_back(head);
    for (size_t done = 0; done < set.changes.size(); done += runs[next_run++].n) pieces.push_back(runs[next_run].bytes);
  }
  std::vector<size_t> at;
  size_t size = 0;
  for (std::string_view p : pieces) {
    at.push_back(size);
    size += p.size();
  }
  // The seal (the SHA-256 of all before it but the key) is worked out from
  // the pieces while they are copied.
  Hash sealed;
  Bytes out;
  out.reserve(size + DIGEST);
  {
    std::jthread sealing([&] {
      std::vector<std::string_view> sealed_pieces(pieces.begin(), pieces.end());
      sealed_pieces[0] = std::string_view(file_head).substr(0, MAGIC.size());
      sealed_pieces.insert(sealed_pieces.begin() + 1, std::string_view(file_head).substr(MAGIC.size() + DIGEST));
      sealed = seal_of(sealed_pieces);
    });
    out.resize_and_overwrite(size, [&](char* p, size_t n) {
      platform::parallel_for(
          pieces.size(), [&](size_t i) { std::memcpy(p + at[i], pieces[i].data(), pieces[i].size()); }, 8);
      return n;
    });
  }
  append_hash(out, sealed);
  return out;
}

namespace {

// A long run of changes is read on several threads, in parts whose starts
// a first pass finds.
constexpr uint32_t PART = 8192;

// The `n` changes at the reader, which is left past them.
std::optional<std::vector<FileChange>> read_changes(BinReader& r, BytesView body, uint32_t n) {
  std::vector<FileChange> changes;
  if (n < 2 * PART) {
    changes.reserve(std::min<uint32_t>(n, 1u << 20));
    for (uint32_t j = 0; j < n; ++j) {
      FileChange ch;
      if (!r.change(ch)) return std::nullopt;
      changes.push_back(std::move(ch));
    }
    return changes;
  }
  std::vector<size_t> starts;  // of each part, then the end of the last
  for (uint32_t j = 0; j < n; ++j) {
    if (j % PART == 0) starts.push_back(r.at());
    if (!r.skip_change()) return std::nullopt;
  }
  starts.push_back(r.at());
  changes.resize(n);
  const size_t parts = starts.size() - 1;
  std::vector<char> good(parts, 0);
  platform::parallel_for(parts, [&](size_t k) {
    BinReader part(body.substr(0, starts[k + 1]));
    std::string_view skipped;
    if (!part.view(skipped, starts[k])) return;
    const size_t from = k * PART, to = std::min<size_t>(n, from + PART);
    for (size_t j = from; j < to; ++j)
      if (!part.change(changes[j])) return;
    good[k] = part.done();
  });
  if (std::find(good.begin(), good.end(), 0) != good.end()) return std::nullopt;
  return changes;
}

std::optional<AppliedCache> decode_body(BytesView body) {
  BinReader r(body);
  AppliedCache c;
  if (!r.hash(c.key) || !r.hash(c.digest)) return std::nullopt;
  uint32_t sets = 0;
  if (!r.u32(sets)) return std::nullopt;
  for (uint32_t i = 0; i < sets; ++i) {
    Uuid id;
    uint32_t n = 0;
    if (!r.bytes(id.bytes.data(), id.bytes.size()) || !r.u32(n)) return std::nullopt;
    auto changes = read_changes(r, body, n);
    if (!changes || !c.applied.emplace(id, std::move(*changes)).second) return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return c;
}

}  // namespace

std::optional<AppliedCache> decode_applied_cache(BytesView bytes) {
  auto body = unchecked_body(bytes, MAGIC);
  if (!body) return std::nullopt;
  // The seal is checked while the changes are read (the reading takes any
  // bytes, and what it made is dropped unless the seal holds).
  bool sealed = false;
  std::jthread checking([&] { sealed = sealed_but_key(bytes); });
  auto c = decode_body(*body);
  checking.join();
  if (!sealed) return std::nullopt;
  return c;
}

std::optional<AppliedCache> read_applied_cache(const std::filesystem::path& root, const Hash& key) {
  auto bytes = platform::read_file(applied_cache_path(root).string());
  if (!bytes) return std::nullopt;
  // The key sits right after the magic: a copy beside another file is
  // turned down before it is decoded.
  if (BytesView(*bytes).substr(MAGIC.size(), DIGEST) != BytesView(reinterpret_cast<const char*>(key.bytes.data()), DIGEST))
    return std::nullopt;
  auto c = decode_applied_cache(*bytes);
  if (!c || c->key != key) return std::nullopt;
  return c;
}

std::optional<AppliedCache> read_any_applied_cache(const std::filesystem::path& root) {
  // Mapped, not read: the file is only replaced by a rename, and a copy
  // would take as much new memory.
  auto file = platform::MappedFile::open(applied_cache_path(root).string());
  if (!file) return std::nullopt;
  return decode_applied_cache(file->bytes());
}

void write_applied_cache(const std::filesystem::path& root, const AppliedCache& cache) {
  write_applied_cache(root, cache.key, cache.digest, cache.applied);
}

void write_applied_cache(const std::filesystem::path& root, const Hash& key, const Hash& digest,
                         const AppliedChanges& applied) {
  (void)platform::write_file_atomic(applied_cache_path(root).string(), encode_applied_cache(key, digest, applied));
}

std::optional<Hash> applied_digest_on_disk(const std::filesystem::path& root) {
  auto file = platform::MappedFile::open((trov_dir(root) / "applied.json").string());
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return applied_digest(AppliedChanges{});
    return std::nullopt;
  }
  const Hash key = applied_json_key(file->identity());
  auto head = platform::read_file_head(applied_cache_path(root).string(), MAGIC.size() + 2 * DIGEST);
  if (head && head->size() == MAGIC.size() + 2 * DIGEST) {
    const BytesView h(*head);
    if (h.substr(0, MAGIC.size()) == MAGIC &&
        h.substr(MAGIC.size(), DIGEST) == BytesView(reinterpret_cast<const char*>(key.bytes.data()), DIGEST)) {
      Hash digest;
      std::memcpy(digest.bytes.data(), head->data() + MAGIC.size() + DIGEST, DIGEST);
      return digest;
    }
  }
  // Another file than the copy's (a copied or restored worktree's): its set
  // is read from it, and the copy made beside it for the next reading.
  auto applied = read_applied_from_bytes(file->bytes());
  if (!applied) return std::nullopt;
  const Hash digest = applied_digest(*applied);
  write_applied_cache(root, key, digest, *applied);
  return digest;
}

namespace {
constexpr std::string_view WORKING_MAGIC = "TROVWRK1";
std::filesystem::path working_cache_path(const std::filesystem::path& root) {
  return trov_dir(root) / "working.cache";
}
}  // namespace

WorkingCache working_cache_of(const Hash& tree, std::shared_ptr<const FileMap> files) {
  WorkingCache c{tree, {}, {}};
  c.files.reserve(files->size());
  for (const auto& [path, ref] : *files) c.files.emplace_back(path, ref);
  c.paths = std::move(files);
  return c;
}

CacheDifference differ_from_cache(const std::vector<std::pair<std::string, FileRef>>& scanned,
                                  const WorkingCache& cache) {
  constexpr size_t SPAN = 8192;
  const auto& files = cache.files;
  const size_t spans = std::max<size_t>(1, std::min<size_t>(8, files.size() / SPAN));
  // Each span: the cached paths from its first on, the scanned ones from
  // the first at or past that path.
  std::vector<size_t> scan_at(spans + 1, scanned.size());
  std::vector<size_t> files_at(spans + 1, files.size());
  scan_at[0] = 0;
  files_at[0] = 0;
  for (size_t k = 1; k < spans; ++k) {
    files_at[k] = k * files.size() / spans;
    scan_at[k] = lower_bound_path(
        scanned.size(), [&](size_t i) { return std::string_view(scanned[i].first); }, files[files_at[k]].first);
  }
  std::vector<CacheDifference> found(spans);
  platform::parallel_for(spans, [&](size_t k) {
    auto f = files.begin() + static_cast<std::ptrdiff_t>(files_at[k]);
    const auto end = files.begin() + static_cast<std::ptrdiff_t>(files_at[k + 1]);
    for (size_t i = scan_at[k]; i < scan_at[k + 1]; ++i) {
      const auto& [path, ref] = scanned[i];
      for (; f != end && f->first < path; ++f) found[k].gone.push_back(f->first);
      const bool same = f != end && f->first == path && f->second.same_content(ref);
      if (f != end && f->first == path) ++f;
      if (!same) found[k].differ.emplace_back(path, ref);
    }
    for (; f != end; ++f) found[k].gone.push_back(f->first);
  });
  CacheDifference out = std::move(found[0]);
  for (size_t k = 1; k < spans; ++k) {
    out.gone.insert(out.gone.end(), found[k].gone.begin(), found[k].gone.end());
    out.differ.insert(out.differ.end(), found[k].differ.begin(), found[k].differ.end());
  }
  return out;
}

Bytes encode_working_cache(const WorkingCache& c) {
  Bytes out;
  out.reserve(64 + c.files.size() * 96);
  out.append(WORKING_MAGIC);
  append_hash(out, c.tree);
  append_file_map(out, c.files);
  seal(out);
  return out;
}

std::optional<WorkingCache> decode_working_cache(std::shared_ptr<const Bytes> bytes) {
  auto body = sealed_body(*bytes, WORKING_MAGIC);
  if (!body) return std::nullopt;
  BinReader r(*body);
  WorkingCache c;
  uint32_t n = 0;
  if (!r.hash(c.tree) || !r.u32(n)) return std::nullopt;
  // Each entry takes at least its length, a path byte and a ref's byte.
  if (n > body->size() / 6) return std::nullopt;
  c.files.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view path;
    std::optional<FileRef> ref;
    if (!r.text_view(path) || !r.ref(ref) || !ref) return std::nullopt;
    if (!c.files.empty() && !(c.files.back().first < path)) return std::nullopt;
    c.files.emplace_back(path, *ref);
  }
  if (!r.done()) return std::nullopt;
  c.paths = std::move(bytes);
  return c;
}

std::optional<WorkingCache> read_working_cache(const std::filesystem::path& root) {
  auto bytes = platform::read_file(working_cache_path(root).string());
  if (!bytes) return std::nullopt;
  return decode_working_cache(std::make_shared<const Bytes>(std::move(*bytes)));
}

void write_working_cache(const std::filesystem::path& root, const WorkingCache& cache) {
  (void)platform::write_file_atomic(working_cache_path(root).string(), encode_working_cache(cache));
}

}  // namespace trov::worktree
