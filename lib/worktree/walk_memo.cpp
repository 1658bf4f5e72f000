#include "lib/worktree/walk_memo.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/state.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace trov::worktree {

namespace {

constexpr std::string_view MAGIC = "TROVDIR1";
constexpr uint8_t F_IGNORE = 0x01, F_NESTED = 0x02;

std::filesystem::path memo_path(const std::filesystem::path& root) { return trov_dir(root) / "dirs"; }

// Names are kept as the directory gave them (a name that is no worktree path
// is kept too, to be left out again), but only names a directory can hold.
bool read_name(BinReader& r, std::string_view& out) {
  uint32_t n = 0;
  std::string_view v;
  if (!r.u32(n) || !r.view(v, n)) return false;
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos ||
      v.find('\0') != std::string_view::npos)
    return false;
  out = v;
  return true;
}

bool read_name(BinReader& r, std::string& out) {
  std::string_view v;
  if (!read_name(r, v)) return false;
  out.assign(v);
  return true;
}

// "" for the root, else names joined by "/".
bool read_rel(BinReader& r, std::string& out) {
  uint32_t n = 0;
  std::string_view v;
  if (!r.u32(n) || !r.view(v, n)) return false;
  for (size_t at = 0; at < v.size();) {
    size_t slash = std::min(v.find('/', at), v.size());
    std::string_view part = v.substr(at, slash - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    at = slash + 1;
    if (slash + 1 == v.size()) return false;
  }
  out.assign(v);
  return true;
}

}  // namespace

Bytes encode_walk_memo(const platform::WalkMemo& memo) {
  Bytes out;
  size_t names = 0;
  for (const auto& d : memo.dirs) names += d.names_kept().size();
  out.reserve(64 + memo.dirs.size() * 64 + names * 24);
  out.append(MAGIC);
  append_u32(out, static_cast<uint32_t>(memo.dirs.size()));
  for (const auto& d : memo.dirs) {
    append_text(out, d.rel);
    for (uint64_t v : {d.dev, d.ino, d.mtime_ns, d.ctime_ns}) append_u64(out, v);
    out.push_back(d.settled ? 1 : 0);
    append_u32(out, static_cast<uint32_t>(d.ignores.size()));
    for (const auto& ig : d.ignores) {
      append_text(out, ig.name);
      for (uint64_t v : {ig.size, ig.mtime_ns, ig.ctime_ns, ig.ino}) append_u64(out, v);
    }
    append_u32(out, static_cast<uint32_t>(d.names_kept().size()));
    for (const auto& n : d.names_kept()) {
      append_text(out, n.name);
      out.push_back(static_cast<char>(n.mark));
      out.push_back(static_cast<char>(n.kind));
      out.push_back(static_cast<char>((n.ignore ? F_IGNORE : 0) | (n.nested ? F_NESTED : 0)));
    }
  }
  seal(out);
  return out;
}

namespace {

// The body of a memo file (its seal not checked); none when the magic is
// not there.
std::optional<BytesView> body_of(BytesView bytes) {
  if (bytes.size() < MAGIC.size() + 32 || bytes.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  return bytes.substr(MAGIC.size(), bytes.size() - MAGIC.size() - 32);
}

// One directory's record; `limit` bounds its counts.
bool read_dir(BinReader& r, size_t limit, platform::WalkMemo::Dir& d) {
  using Name = platform::WalkMemo::Name;
  uint8_t settled = 0;
  uint32_t ignores = 0, names = 0;
  if (!read_rel(r, d.rel) || !r.u64(d.dev) || !r.u64(d.ino) || !r.u64(d.mtime_ns) || !r.u64(d.ctime_ns) ||
      !r.bytes(&settled, 1) || settled > 1 || !r.u32(ignores) || ignores > 2)
    return false;
  d.settled = settled == 1;
  for (uint32_t k = 0; k < ignores; ++k) {
    platform::WalkMemo::Ignore ig;
    if (!read_name(r, ig.name) || (ig.name != ".gitignore" && ig.name != ".ignorepaths") || !r.u64(ig.size) ||
        !r.u64(ig.mtime_ns) || !r.u64(ig.ctime_ns) || !r.u64(ig.ino))
      return false;
    d.ignores.push_back(std::move(ig));
  }
  if (!r.u32(names) || names > limit || (!d.settled && names != 0)) return false;
  d.names.reserve(names);
  for (uint32_t k = 0; k < names; ++k) {
    Name n;
    uint8_t b[3];
    if (!read_name(r, n.name) || !r.bytes(b, 3) || b[0] > 2 || b[1] > 3 || (b[2] & ~(F_IGNORE | F_NESTED)))
      return false;
    n.mark = static_cast<Name::Mark>(b[0]);
    n.kind = static_cast<platform::EntryKind>(b[1]);
    n.ignore = b[2] & F_IGNORE;
    n.nested = b[2] & F_NESTED;
    d.names.push_back(n);
  }
  return true;
}

// Moves past one directory's record, reading only its lengths.
bool skip_dir(BinReader& r) {
  uint32_t n = 0, count = 0;
  std::string_view v;
  if (!r.u32(n) || !r.view(v, n) || !r.view(v, 4 * 8 + 1) || !r.u32(count) || count > 2) return false;
  for (uint32_t k = 0; k < count; ++k)
    if (!r.u32(n) || !r.view(v, size_t{n} + 4 * 8)) return false;
  if (!r.u32(count)) return false;
  for (uint32_t k = 0; k < count; ++k)
    if (!r.u32(n) || !r.view(v, size_t{n} + 3)) return false;
  return true;
}

// A large memo is read on several threads, each taking a run of
// directories found by a first pass over the records' lengths.
constexpr size_t DIRS_ON_ONE_THREAD = 256;

// The memo of a file's body, a view into `text`, which it keeps.
std::optional<platform::WalkMemo> decode_body(BytesView body, std::shared_ptr<const Bytes> text) {
  BinReader r(body);
  platform::WalkMemo memo;
  uint32_t count = 0;
  // A directory's record takes at least its lengths, times and counts.
  if (!r.u32(count) || count > body.size() / (4 + 4 * 8 + 1 + 4 + 4)) return std::nullopt;
  const size_t head = r.at();
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t threads = std::min<size_t>({hw > 2 ? hw / 2 : 1, 8, count / DIRS_ON_ONE_THREAD + 1});
  if (threads <= 1) {
    memo.dirs.resize(count);
    for (auto& d : memo.dirs)
      if (!read_dir(r, body.size(), d)) return std::nullopt;
    if (!r.done()) return std::nullopt;
  } else {
    // Where each run starts.
    std::vector<size_t> at(threads + 1, body.size());
    at[0] = head;
    const size_t per = (count + threads - 1) / threads;
    for (size_t i = 0; i < count; ++i) {
      if (i % per == 0) at[i / per] = r.at();
      if (!skip_dir(r)) return std::nullopt;
    }
    if (!r.done()) return std::nullopt;
    memo.dirs.resize(count);
    std::atomic<bool> bad{false};
    auto run = [&](size_t t) {
      const size_t lo = t * per, hi = std::min<size_t>(count, lo + per);
      if (lo >= hi) return;
      BinReader part(body.substr(at[t], at[t + 1] - at[t]));
      try {
        for (size_t i = lo; i < hi; ++i)
          if (!read_dir(part, body.size(), memo.dirs[i])) return bad.store(true);
        if (!part.done()) bad.store(true);
      } catch (...) {
        bad.store(true);
      }
    };
    std::atomic<size_t> next{0};
    platform::run_on_pool(static_cast<unsigned>(threads - 1), [&] {
      for (size_t t = next.fetch_add(1); t < threads; t = next.fetch_add(1)) run(t);
    });
    if (bad.load()) return std::nullopt;
  }
  memo.texts.push_back(std::move(text));
  return memo;
}

}  // namespace

std::optional<platform::WalkMemo> decode_walk_memo(BytesView bytes) {
  auto text = std::make_shared<const Bytes>(bytes);
  auto body = sealed_body(*text, MAGIC);
  if (!body) return std::nullopt;
  return decode_body(*body, std::move(text));
}

bool KeptWalkMemo::sealed() const { return bytes && sealed_body(*bytes, MAGIC).has_value(); }

std::optional<KeptWalkMemo> load_walk_memo(const std::filesystem::path& root) {
  auto read = platform::read_file(memo_path(root).string());
  if (!read) return std::nullopt;
  auto bytes = std::make_shared<const Bytes>(std::move(*read));
  auto body = body_of(*bytes);
  if (!body) return std::nullopt;
  auto memo = decode_body(*body, bytes);
  if (!memo) return std::nullopt;
  return KeptWalkMemo{std::move(*memo), std::move(bytes)};
}

void keep_walk_memo(const std::filesystem::path& root, const platform::WalkMemo& memo,
                    const std::optional<KeptWalkMemo>& kept) {
  Bytes bytes = encode_walk_memo(memo);
  if (kept && kept->bytes && *kept->bytes == bytes) return;
  (void)platform::write_file_atomic(memo_path(root).string(), bytes);
}

}  // namespace trov::worktree
