// Pack lists, lookups and reads of the pack store.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "core/git_delta.h"
#include "server/store/errors.h"
#include "server/store/pack_store.h"

namespace trov::packs {

using store::with_context;

namespace {

constexpr BytesView NO_CONNECTION = "packs in the database, but no connection";
// A pack of 40 MiB is fetched in three pieces, of 16, 16 and 8 MiB, so a download holds one piece
// in memory and not the whole pack.
constexpr uint64_t DOWNLOAD_RANGE = 0x1000000;  // 16 MiB
// Limit on the deltas read_entry follows below one item. It lies well above pack::MAX_CHAIN, the
// longest chain the builder writes, so built packs stay under it and a damaged chain still ends.
constexpr int MAX_DEPTH = 64;

CoreError plain(std::string text) { return CoreError::store(std::move(text)); }
CoreError no_connection() { return plain(std::string(NO_CONNECTION)); }

// A directory of the node's cache: created 0700, refused when it is not a
// real directory of this user; a looser mode of our own is tightened.
CoreResult<void> private_dir(const std::filesystem::path& dir) {
  // EEXIST is not a failure here: a directory left by an earlier run or made by another process
  // goes through the same checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(plain(fmt::format("creating the pack cache {}: {}", dir.string(), std::strerror(errno))));
  struct stat st;
  // lstat looks at the name itself, so a symbolic link to a directory fails the S_ISDIR test
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(plain(fmt::format("checking the pack cache {}: {}", dir.string(), std::strerror(errno))));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(plain(fmt::format("the pack cache {} is not a directory", dir.string())));
  if (st.st_uid != ::geteuid())
    return std::unexpected(plain(fmt::format("the pack cache {} belongs to another user", dir.string())));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(plain(fmt::format("making the pack cache {} private: {}", dir.string(), std::strerror(errno))));
  return {};
}

// Makes the two private levels, outer one first because mkdir creates a single level. The result
// of creating the parents is not looked at: if they are missing, the mkdir inside private_dir
// fails and reports it.
CoreResult<void> cache_dirs(const PackStore& s, int64_t project) {
  std::error_code ec;
  std::filesystem::create_directories(s.cache_dir.parent_path(), ec);
  TROV_TRY(private_dir(s.cache_dir));
  return private_dir(s.cache_dir / std::to_string(project));
}

// A pack's name is its trailer in hex, so its length tells the hash: 40 digits are a 20-byte
// SHA-1, and other names count as a 32-byte SHA-256.
size_t trailer_len(const std::string& name) { return name.size() == 40 ? 20 : 32; }

Bytes hex_of(BytesView b) {
  static const char* d = "0123456789abcdef";
  Bytes s;
  for (char c : b) {
    // The cast to uint8_t keeps bytes of 0x80 and up from becoming a negative index. Byte 0xAB
    // gives digit 10, 'a', here and digit 11, 'b', on the next line.
    s.push_back(d[uint8_t(c) >> 4]);
    s.push_back(d[uint8_t(c) & 15]);
  }
  return s;
}

// Whether the file at `path` is the whole pack `name` of `length` bytes: its
// trailer is its name and the hash of everything before it.
bool file_is_pack(const std::filesystem::path& path, const std::string& name, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The checks run on the open descriptor, so they describe the very file that is read below. The
  // size must match before a buffer of that size is allocated, and the trailer test keeps data_len
  // from wrapping below zero.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && uint64_t(st.st_size) == length &&
            length >= trailer_len(name);
  if (ok) {
    uint8_t format = name.size() == 40 ? pack::FORMAT_SHA1 : pack::FORMAT_SHA256;
    uint64_t data_len = length - trailer_len(name);
    Bytes data;
    data.resize(size_t(length));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    ok = got == data.size() &&
         pack::git_object_hash(format, {BytesView(data).substr(0, size_t(data_len))}) == BytesView(data).substr(size_t(data_len)) &&
         hex_of(BytesView(data).substr(size_t(data_len))) == name;
  }
  ::close(fd);
  return ok;
}

// Reads exactly `size` bytes or fails; a short result is not handed on. pread takes its own
// position, so the loop resumes at offset + got after a partial read.
CoreResult<Bytes> read_file_range(const std::filesystem::path& path, uint64_t offset, uint32_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(plain(fmt::format("opening {}: {}", path.string(), std::strerror(errno))));
  Bytes out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t r = ::pread(fd, out.data() + got, size - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  if (got != size)
    return std::unexpected(plain(fmt::format("{} ends before {} bytes at {}", path.string(), size, offset)));
  return out;
}

// What a read needs to know of a pack, copied under the read lock.
struct PackBrief {
  std::string name;
  uint64_t length;
  // Used by read_entry to say in an error that the pack was already replaced.
  bool retired;
};
PackBrief brief(const PackStore& s, int64_t project, uint32_t number);

}  // namespace

// Finds or creates the in-memory state of a project. projects_mu guards only the map; the contents
// have their own lock. The shared pointer keeps the state alive for a caller still using it after
// forget_project drops the map entry.
std::shared_ptr<ProjectPacks> project_packs(const PackStore& s, int64_t project) {
  std::lock_guard g(s.projects_mu);
  auto& p = s.projects[project];
  // operator[] inserts a null pointer for a project seen for the first time, which is filled in
  // before the mutex is released.
  if (!p) p = std::make_shared<ProjectPacks>();
  return p;
}

std::filesystem::path cache_path(const PackStore& s, int64_t project, const std::string& name) {
  return s.cache_dir / std::to_string(project) / (name + ".pack");
}

// Takes the number after the last slash, or the whole key when there is none:
// "p/7/packs/00000000000000000012" gives 12. One leading plus sign is allowed; an empty or
// non-decimal rest is refused.
CoreResult<uint64_t> parse_pack_list_key(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto refuse = [&] {
    return std::unexpected(with_context("a pack list key", plain(fmt::format("not a list number: {}", key))));
  };
  if (last.starts_with('+')) last.remove_prefix(1);
  if (last.empty()) return refuse();
  uint64_t n = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return refuse();
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return refuse();
    n = n * 10 + d;
  }
  return n;
}

// Brings the project's index up to date with the stored pack list. The entries are fetched without
// holding the lock, so lookups go on during slow reads, and are then applied in order under the
// exclusive lock. After an error the entries already applied stay, and `next` still names the
// refused one, where a later refresh starts again.
CoreResult<void> refresh_pack_list(const PackStore& s, PackTables* db, int64_t project) {
  auto pp = project_packs(s, project);
  uint64_t next;
  {
    std::shared_lock g(pp->lock);
    next = pp->next;
  }
  s.count(LIST_READS);
  // List entries are numbered from 1, so a fresh state with next at 0 asks from 1 as well.
  const uint64_t from = std::max<uint64_t>(next, 1);
  std::vector<std::pair<uint64_t, Bytes>> fetched;
  if (s.blob_store) {
    std::optional<std::string> after;
    // Listing resumes after the last applied entry: with next at 5, after the key of entry 4. The
    // zero-padded numbers make the key order equal the number order.
    if (next >= 2) after = pack::pack_list_key(project, next - 1);
    auto keys = TROV_TRY(s.blob_store->list(pack::pack_list_prefix(project), after));
    std::vector<uint64_t> numbers;
    for (const auto& k : keys) numbers.push_back(TROV_TRY(parse_pack_list_key(k)));
    auto values = TROV_TRY(fetch_all(*s.blob_store, keys));
    for (size_t i = 0; i < keys.size(); ++i) fetched.emplace_back(numbers[i], std::move(values[i]));
  } else if (db) {
    fetched = TROV_TRY(db->list_entries(project, from));
  } else {
    return std::unexpected(no_connection());
  }
  s.count(LIST_ENTRIES, fetched.size());

  std::vector<std::string> newly_retired;
  {
    std::unique_lock g(pp->lock);
    for (auto& [n, bytes] : fetched) {
      // Another refresh may have applied entries between the fetch and this lock. If both fetched
      // 5 and 6 and the other has applied 5, next is 6 here: 5 is skipped and 6 is taken.
      if (n < pp->next) continue;
      uint64_t want = std::max<uint64_t>(pp->next, 1);
      // Entries must follow each other without a gap, because a later one may replace packs or
      // locations set by an earlier one.
      if (n != want)
        return std::unexpected(plain(fmt::format("pack list of project {}: entry {} follows {}", project, n, want - 1)));
      auto entry = pack::parse_list_entry(bytes);
      if (!entry)
        return std::unexpected(with_context(fmt::format("pack list entry {} of project {}", n, project), entry.error()));
      const pack::PackIndex& ix = entry->index;
      uint32_t number;
      if (auto it = pp->names.find(ix.name); it != pp->names.end()) {
        number = it->second;
      } else {
        PackInfo info;
        info.name = ix.name;
        info.length = ix.pack_length;
        size_t tl = pack::hash_len(ix.format);
        // The last entry of a pack ends where the trailer starts: a SHA-1 pack of 1000 bytes has
        // its data end at 980.
        info.data_end = ix.pack_length >= tl ? ix.pack_length - tl : 0;
        info.offsets.reserve(ix.entries.size());
        for (const auto& e : ix.entries) info.offsets.push_back(e.offset);
        // The index lists entries by ascending id, not by place. read_entry needs the offsets in
        // order, to search them and to take the next offset as the end of an entry.
        std::sort(info.offsets.begin(), info.offsets.end());
        // A pack's number is its position in `packs`, and PackLocation values hold it. Packs are
        // therefore only appended here and retired ones stay in the vector; removing one would
        // shift the numbers after it.
        number = uint32_t(pp->packs.size());
        pp->packs.push_back(std::move(info));
        pp->names.emplace(ix.name, number);
      }
      // The magic is tested as well, so a "TSR1" entry with an empty list of replaced packs still
      // counts as a repack.
      const bool repack = !entry->replaced.empty() || (bytes.size() >= 4 && BytesView(bytes).substr(0, 4) == "TSR1");
      for (const auto& e : ix.entries) {
        PackLocation loc{number, e.offset, e.size, e.kind};
        // A repack moves ids to its own pack, overriding older locations. A plain pack that holds
        // an id again leaves the first location in place.
        if (repack)
          pp->index.insert_or_assign(e.id, loc);
        else
          pp->index.try_emplace(e.id, loc);
      }
      if (repack) {
        bool any = false;
        for (const auto& name : entry->replaced) {
          auto it = pp->names.find(name);
          // Skips names this node does not know, the new pack itself and packs already retired, so
          // that each pack is retired once.
          if (it == pp->names.end() || it->second == number || pp->packs[it->second].retired) continue;
          pp->packs[it->second].retired = true;
          newly_retired.push_back(name);
          any = true;
        }
        if (any)
          std::erase_if(pp->index, [&](const auto& kv) { return pp->packs[kv.second.pack].retired; });
      }
      // Moves on only after the entry is fully applied.
      pp->next = n + 1;
    }
  }
  // Disk files are removed after the project lock is released, so readers do not wait for it. The
  // path also leaves the verified set, and a file that later appears under that name has to prove
  // itself again.
  for (const auto& name : newly_retired) {
    std::error_code ec;
    std::filesystem::remove(cache_path(s, project, name), ec);
    std::lock_guard g(s.verified_mu);
    s.verified.erase(cache_path(s, project, name).string());
  }
  return {};
}

// Returns a copy, since the index may change as soon as the lock is gone. A repack can outdate the
// location before it is used, which read_object_at allows for.
std::optional<PackLocation> lookup(const PackStore& s, int64_t project, const Hash& id) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  auto it = pp->index.find(id);
  if (it == pp->index.end()) return std::nullopt;
  return it->second;
}

namespace {

// Where a pack's bytes come from when the node has no verified copy: the
// blob store, or the database's pack row; nullopt when the pack is not there.
using RangeSource = std::function<CoreResult<std::optional<Bytes>>(uint64_t offset, uint64_t size)>;

// Returns the path of a verified copy of the pack. It tries a path already verified by this store,
// then a file found on disk, then a download from `source`; a null source ends the search after
// the disk.
CoreResult<std::filesystem::path> cache_from(const PackStore& s, int64_t project, const std::string& name,
                                             uint64_t length, const RangeSource* source) {
  auto path = cache_path(s, project, name);
  {
    std::lock_guard g(s.verified_mu);
    // The hash is not computed again for a path in the set, but the file may have been removed
    // since, so its presence is still checked.
    if (s.verified.contains(path.string()) && std::filesystem::exists(path)) return path;
  }
  TROV_TRY(cache_dirs(s, project));
  // A copy found on disk is used only once it proves to be this pack.
  if (std::filesystem::exists(path) || std::filesystem::is_symlink(path)) {
    if (file_is_pack(path, name, length)) {
      std::lock_guard g(s.verified_mu);
      s.verified.insert(path.string());
      return path;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!source) return std::unexpected(plain(fmt::format("pack {} of project {} is not on this node", name, project)));
  s.count(DOWNLOADS);
  const size_t tl = trailer_len(name);
  if (length < tl) return std::unexpected(plain(fmt::format("pack {} of project {} is too short", name, project)));

  std::random_device rd;
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system. Process id and random number keep parallel downloads apart, and O_EXCL refuses a name
  // already in use.
  auto tmp = path.parent_path() / fmt::format("tmp{}-{}", ::getpid(), uint32_t(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(plain(fmt::format("creating {}: {}", tmp.string(), std::strerror(errno))));
  // Ends a failed download by closing and removing the temporary file. Messages with errno are
  // built before the call, so the close here cannot change the error they report.
  auto fail = [&](CoreError e) -> CoreResult<std::filesystem::path> {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return std::unexpected(std::move(e));
  };
  uint8_t format = name.size() == 40 ? pack::FORMAT_SHA1 : pack::FORMAT_SHA256;
  // The digest is taken over the data part as it streams; the trailer is kept aside.
  const uint64_t data_len = length - tl;
  pack::GitHasher hasher(format);
  Bytes trailer;
  for (uint64_t off = 0; off < length; off += DOWNLOAD_RANGE) {
    uint64_t want = std::min<uint64_t>(DOWNLOAD_RANGE, length - off);
    auto piece = (*source)(off, want);
    if (!piece) return fail(piece.error());
    if (!*piece) return fail(plain(fmt::format("pack {} of project {} is not stored", name, project)));
    auto got = &**piece;
    // Each piece must have the exact length asked for, as a short one would shift all bytes after
    // it in the file.
    if (got->size() != want)
      return fail(plain(fmt::format("pack {} of project {}: {} bytes at {}, not {}", name, project, got->size(), off, want)));
    BytesView chunk(*got);
    if (off < data_len) {
      // The trailer may be split over two pieces. For a SHA-1 pack of 16777226 bytes data_len is
      // 16777206: the first piece of 16777216 gives its last 10 bytes to the trailer, and the
      // second piece gives the other 10.
      size_t n = size_t(std::min<uint64_t>(chunk.size(), data_len - off));
      hasher.update(chunk.substr(0, n));
      trailer.append(chunk.substr(n));
    } else {
      trailer.append(chunk);
    }
    size_t w = 0;
    while (w < got->size()) {
      ssize_t r = ::write(fd, got->data() + w, got->size() - w);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return fail(plain(fmt::format("writing {}: {}", tmp.string(), std::strerror(errno))));
      w += size_t(r);
    }
  }
  // Both halves are needed: the name shows that this is the pack asked for, and the digest shows
  // that the data before the trailer is whole. Nothing has reached the final path yet.
  if (hex_of(trailer) != name || std::move(hasher).finish() != trailer)
    return fail(plain(fmt::format("pack {} of project {} is damaged", name, project)));
  // The contents are flushed before the rename, so that a crash does not leave the final name on a
  // partly written file.
  if (::fsync(fd) != 0) return fail(plain(fmt::format("writing {}: {}", tmp.string(), std::strerror(errno))));
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(plain(fmt::format("moving a pack into {}: {}", path.string(), ec.message())));
  }
  std::lock_guard g(s.verified_mu);
  s.verified.insert(path.string());
  return path;
}

}  // namespace

CoreResult<std::filesystem::path> ensure_cached(const PackStore& s, int64_t project, const std::string& name,
                                                uint64_t length) {
  // Without a blob store there is no source to download from, so only a copy already on disk can
  // satisfy the call.
  if (!s.blob_store) return cache_from(s, project, name, length, nullptr);
  const std::string key = pack::pack_file_key(project, name, "pack");
  RangeSource from_blobs = [&](uint64_t offset, uint64_t size) -> CoreResult<std::optional<Bytes>> {
    return std::optional<Bytes>(TROV_TRY(s.blob_store->get_range(key, offset, size)));
  };
  return cache_from(s, project, name, length, &from_blobs);
}

// Reads and parses one entry without resolving deltas. With a blob store the bytes come from a
// range request or the cached file; otherwise from a cached copy filled from the database, or from
// the database row itself.
CoreResult<pack::PackEntry> read_raw_entry(const PackStore& s, PackTables* db, int64_t project, uint32_t number,
                                           uint64_t offset, uint32_t size) {
  auto [name, length, retired] = brief(s, project, number);
  Bytes bytes;
  if (s.blob_store) {
    auto path = cache_path(s, project, name);
    // A pack above large_pack that is not on disk is read by range, so that one item does not cost
    // a huge download. If a cached file exists, or the pack is of that size or smaller, the disk
    // copy is used.
    if (length > s.large_pack && !std::filesystem::exists(path)) {
      s.count(RANGE_READS);
      bytes = TROV_TRY(s.blob_store->get_range(pack::pack_file_key(project, name, "pack"), offset, size));
      if (bytes.size() != size)
        return std::unexpected(plain(fmt::format("pack {} of project {}: {} bytes at {}, not {}", name, project, bytes.size(), offset, size)));
    } else {
      s.count(CACHE_READS);
      auto p = TROV_TRY(ensure_cached(s, project, name, length));
      bytes = TROV_TRY(read_file_range(p, offset, size));
    }
  } else {
    s.count(DB_READS);
    if (!db) return std::unexpected(no_connection());
    // Packs never change once written: the node keeps a verified disk copy
    // of each pack it reads, taken from the database in large pieces, rather
    // than asking the database for every object.
    bool stored = true;
    RangeSource from_db = [&](uint64_t off, uint64_t len) -> CoreResult<std::optional<Bytes>> {
      auto piece = TROV_TRY(db->pack_slice(project, name, off, len));
      // Tells a pack that is absent from the database from other failures, such as a cache
      // directory that cannot be written.
      if (!piece) stored = false;
      return piece;
    };
    auto p = cache_from(s, project, name, length, &from_db);
    if (p) {
      bytes = TROV_TRY(read_file_range(*p, offset, size));
    } else {
      // When the copy could not be made for another reason, just this entry is read from the
      // database, so a broken cache does not stop reads. When the pack was found absent, the
      // second query is skipped.
      auto slice = stored ? TROV_TRY(db->pack_slice(project, name, offset, size)) : std::optional<Bytes>();
      if (!slice) {
        db->retry_later("a pack committed after this transaction's snapshot");
        return std::unexpected(plain(fmt::format("pack {} is not in the database", name)));
      }
      bytes = std::move(*slice);
    }
  }
  return pack::parse_entry(bytes);
}

CoreResult<Bytes> read_entry(const PackStore& s, PackTables* db, int64_t project, uint32_t number, uint64_t offset,
                             uint32_t size) {
  auto pp = project_packs(s, project);
  auto [name, length, retired] = brief(s, project, number);
  // Walk down the chain to a whole entry, then apply the deltas back up.
  std::vector<std::pair<uint64_t, Bytes>> deltas;  // (offset, delta)
  Bytes base;
  for (int depth = 0;; ++depth) {
    auto raw = read_raw_entry(s, db, project, number, offset, size);
    if (!raw)
      return std::unexpected(with_context(
          fmt::format("pack {} of project {} at {}{}", name, project, offset, retired ? " (retired by a repack)" : ""),
          raw.error()));
    if (!raw->is_delta) {
      base = std::move(raw->data);
      break;
    }
    // Depth counts from 0, so 64 deltas over a whole entry still pass and a 65th is refused.
    if (depth >= MAX_DEPTH)
      return std::unexpected(plain(fmt::format("pack {} of project {}: a delta chain longer than {} at {}", name, project, MAX_DEPTH, offset)));
    uint64_t d = raw->distance;
    // Checked before subtracting, because the offsets are unsigned and the difference would wrap
    // around.
    if (offset < d) return std::unexpected(plain(fmt::format("pack {}: a delta at {} before the start", name, offset)));
    uint64_t base_off = offset - d;
    uint64_t base_size;
    {
      // The lock is held only for this search and not during reads. The reference to the pack must
      // not outlive it, since a refresh may append to the vector and move its elements.
      std::shared_lock g(pp->lock);
      const PackInfo& info = pp->packs.at(number);
      auto it = std::lower_bound(info.offsets.begin(), info.offsets.end(), base_off);
      if (it == info.offsets.end() || *it != base_off)
        return std::unexpected(plain(fmt::format("pack {}: the base of the delta at {} is not an entry", name, offset)));
      // The size of a base is not stored in the delta, so it comes from the next offset. A delta
      // at 500 with distance 380 has its base at 120; if the next entry starts at 300, the base
      // takes 180 bytes.
      uint64_t end = std::next(it) == info.offsets.end() ? info.data_end : *std::next(it);
      base_size = end - base_off;
    }
    deltas.emplace_back(offset, std::move(raw->data));
    offset = base_off;
    size = uint32_t(base_size);
  }
  // Runs from the delta nearest the whole entry back to the item asked for. If A is a delta of B
  // and B one of the whole entry C, the list is A, B: B is rebuilt from C first, then A from B. An
  // empty list leaves the whole entry as it is.
  for (size_t k = deltas.size(); k-- > 0;) {
    auto rebuilt = gitdelta::apply(base, deltas[k].second);
    if (!rebuilt) return std::unexpected(with_context(fmt::format("pack {}: the delta at {}", name, deltas[k].first), rebuilt.error()));
    base = std::move(*rebuilt);
  }
  return base;
}

// Reads an item and checks it against its id and kind. On failure the pack list is refreshed and
// the read tried once more, because a repack may have moved the item and retired the pack behind
// `at`.
CoreResult<Bytes> read_object_at(const PackStore& s, PackTables* db, int64_t project, const Hash& id,
                                 const PackLocation& at) {
  auto read_checked = [&](const PackLocation& loc) -> CoreResult<Bytes> {
    Bytes b = TROV_TRY(read_entry(s, db, project, loc.pack, loc.offset, loc.size));
    auto ok = check_item(loc.kind, id, b);
    if (!ok)
      return std::unexpected(with_context(
          fmt::format("pack {} of project {} at {}", brief(s, project, loc.pack).name, project, loc.offset), ok.error()));
    return b;
  };
  auto first = read_checked(at);
  if (first) return first;
  TROV_TRY(refresh_pack_list(s, db, project));
  auto again = lookup(s, project, id);
  // A second try makes sense only in a different pack. If the id is gone or still in the same
  // pack, the first error is returned, which names the actual trouble.
  if (again && again->pack != at.pack) return read_checked(*again);
  return first;
}

namespace {
PackBrief brief(const PackStore& s, int64_t project, uint32_t number) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  // at() throws for a number outside the vector, so callers must pass one that came from this
  // project's index.
  const PackInfo& p = pp->packs.at(number);
  return {p.name, p.length, p.retired};
}
}  // namespace

// Copies the index under the shared lock, so the caller can walk the result while refreshes go on.
// The order is that of the index and not of the ids or packs.
std::vector<std::pair<Hash, PackLocation>> all_entries(const PackStore& s, int64_t project) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  return {pp->index.begin(), pp->index.end()};
}

std::vector<std::pair<Hash, uint8_t>> all_kinds(const PackStore& s, int64_t project) {
  auto pp = project_packs(s, project);
  std::shared_lock g(pp->lock);
  std::vector<std::pair<Hash, uint8_t>> out;
  out.reserve(pp->index.size());
  for (const auto& [id, loc] : pp->index) out.emplace_back(id, loc.kind);
  return out;
}

// Removes the project's memory state, blobs, cached files and verified paths. A failure does not
// stop the later steps; the first error is kept and returned at the end. Database rows are not
// touched here.
CoreResult<void> forget_project(const PackStore& s, int64_t project) {
  {
    std::lock_guard g(s.projects_mu);
    s.projects.erase(project);
  }
  std::optional<CoreError> first;
  if (s.blob_store) {
    // The closing slash keeps the prefix to one project: "p/7/" does not match keys under "p/70/".
    // The prefix of the verified paths below ends in a slash for the same reason.
    auto keys = s.blob_store->list(fmt::format("p/{}/", project), std::nullopt);
    if (!keys) {
      first = keys.error();
    } else {
      for (const auto& k : *keys) {
        auto r = s.blob_store->remove(k);
        if (!r && !first) first = r.error();
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(s.cache_dir / std::to_string(project), ec);
  if (ec && !first) first = plain(fmt::format("removing the pack cache of project {}: {}", project, ec.message()));
  {
    std::lock_guard g(s.verified_mu);
    std::string prefix = (s.cache_dir / std::to_string(project)).string() + "/";
    std::erase_if(s.verified, [&](const std::string& p) { return p.starts_with(prefix); });
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace trov::packs
