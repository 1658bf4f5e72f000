#include "lib/worktree/walk_memo.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/state.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/parallel.h"

namespace trov::worktree {

namespace {

constexpr std::string_view MAGIC = "TROVDIR2";
// Where every this many directories' records start is noted at the end,
// so that a reader on several threads finds its runs without going through
// the records before them.
constexpr size_t DIRS_PER_MARK = 64;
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
  std::vector<uint64_t> marks;
  marks.reserve(memo.dirs.size() / DIRS_PER_MARK + 1);
  for (size_t i = 0; i < memo.dirs.size(); ++i) {
    const auto& d = memo.dirs[i];
    if (i % DIRS_PER_MARK == 0) marks.push_back(out.size() - MAGIC.size());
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
  for (uint64_t m : marks) append_u64(out, m);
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
  if (d.settled) d.plan = platform::plan_names(d);
  return true;
}

// A large memo is read on several threads, each taking runs of
// directories.
constexpr size_t BYTES_ON_ONE_THREAD = 128 << 10;

// The memo of a file's body, a view into `text`, which it keeps.
std::optional<platform::WalkMemo> decode_body(BytesView body, std::shared_ptr<const void> text) {
  BinReader r(body);
  platform::WalkMemo memo;
  uint32_t count = 0;
  // A directory's record takes at least its lengths, times and counts.
  if (!r.u32(count) || count > body.size() / (4 + 4 * 8 + 1 + 4 + 4)) return std::nullopt;
  const size_t head = r.at();
  // Where the records of every DIRS_PER_MARK-th directory start: in order,
  // the first where the count leaves off, each before the marks.
  const size_t mark_count = (size_t{count} + DIRS_PER_MARK - 1) / DIRS_PER_MARK;
  if (body.size() - head < mark_count * 8) return std::nullopt;
  const size_t records_end = body.size() - mark_count * 8;
  if (count == 0 && records_end != head) return std::nullopt;
  std::vector<size_t> marks(mark_count + 1, records_end);
  {
    BinReader m(body.substr(records_end));
    uint64_t at = 0, last = 0;
    for (size_t k = 0; k < mark_count; ++k) {
      if (!m.u64(at) || (k == 0 ? at != head : at <= last) || at >= records_end) return std::nullopt;
      marks[k] = static_cast<size_t>(at);
      last = at;
    }
  }
  memo.dirs.resize(count);
  // The directories [lo, hi) from the mark of lo to that of the one after
  // hi: whether they read whole, each mark where its record starts.
  auto read_run = [&](size_t lo, size_t hi) {
    const size_t from = marks[lo / DIRS_PER_MARK];
    BinReader part(body.substr(from, marks[(hi + DIRS_PER_MARK - 1) / DIRS_PER_MARK] - from));
    for (size_t i = lo; i < hi; ++i) {
      if (i % DIRS_PER_MARK == 0 && from + part.at() != marks[i / DIRS_PER_MARK]) return false;
      if (!read_dir(part, body.size(), memo.dirs[i])) return false;
    }
    return part.done();
  };
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t threads =
      std::min<size_t>({hw > 2 ? hw / 2 : 1, 8, body.size() / BYTES_ON_ONE_THREAD + 1, mark_count});
  if (threads <= 1) {
    if (!read_run(0, count)) return std::nullopt;
  } else {
    // Runs of whole marks, a few for each thread.
    const size_t runs = std::min(mark_count, threads * 4);
    const size_t marks_per_run = (mark_count + runs - 1) / runs;
    std::atomic<bool> bad{false};
    std::atomic<size_t> next{0};
    platform::run_on_pool(static_cast<unsigned>(threads - 1), [&] {
      for (size_t t = next.fetch_add(1); t < runs && !bad.load(std::memory_order_relaxed); t = next.fetch_add(1)) {
        const size_t lo = t * marks_per_run * DIRS_PER_MARK;
        const size_t hi = std::min<size_t>(count, lo + marks_per_run * DIRS_PER_MARK);
        if (lo >= hi) continue;
        try {
          if (!read_run(lo, hi)) bad.store(true);
        } catch (...) {
          bad.store(true);
        }
      }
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

BytesView KeptWalkMemo::bytes() const { return file ? file->bytes() : BytesView(); }

bool KeptWalkMemo::sealed() const { return file && sealed_body(file->bytes(), MAGIC).has_value(); }

std::optional<KeptWalkMemo> load_walk_memo(const std::filesystem::path& root) {
  // Mapped, not read: the walk's threads read it in place (a copy would
  // fault in as many fresh pages first).
  auto mapped = platform::MappedFile::open(memo_path(root).string(), true);
  if (!mapped) return std::nullopt;
  auto file = std::make_shared<const platform::MappedFile>(std::move(*mapped));
  auto body = body_of(file->bytes());
  if (!body) return std::nullopt;
  auto memo = decode_body(*body, file);
  if (!memo) return std::nullopt;
  return KeptWalkMemo{std::move(*memo), std::move(file)};
}

void keep_walk_memo(const std::filesystem::path& root, const platform::WalkMemo& memo,
                    const std::optional<KeptWalkMemo>& kept) {
  Bytes bytes = encode_walk_memo(memo);
  if (kept && kept->bytes() == BytesView(bytes)) return;
  (void)platform::write_file_atomic(memo_path(root).string(), bytes);
}

}  // namespace trov::worktree
