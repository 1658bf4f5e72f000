#include "lib/worktree/walk_memo.h"

#include <algorithm>

#include "lib/worktree/change_digest.h"
#include "lib/worktree/state.h"
#include "platform/fs.h"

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

// The memo of a file's body, a view into `text`, which it keeps.
std::optional<platform::WalkMemo> decode_body(BytesView body, std::shared_ptr<const Bytes> text) {
  using Name = platform::WalkMemo::Name;
  BinReader r(body);
  platform::WalkMemo memo;
  uint32_t count = 0;
  if (!r.u32(count) || count > body.size()) return std::nullopt;
  memo.dirs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    platform::WalkMemo::Dir d;
    uint8_t settled = 0;
    uint32_t ignores = 0, names = 0;
    if (!read_rel(r, d.rel) || !r.u64(d.dev) || !r.u64(d.ino) || !r.u64(d.mtime_ns) || !r.u64(d.ctime_ns) ||
        !r.bytes(&settled, 1) || settled > 1 || !r.u32(ignores) || ignores > 2)
      return std::nullopt;
    d.settled = settled == 1;
    for (uint32_t k = 0; k < ignores; ++k) {
      platform::WalkMemo::Ignore ig;
      if (!read_name(r, ig.name) || (ig.name != ".gitignore" && ig.name != ".ignorepaths") || !r.u64(ig.size) || !r.u64(ig.mtime_ns) || !r.u64(ig.ctime_ns) || !r.u64(ig.ino))
        return std::nullopt;
      d.ignores.push_back(std::move(ig));
    }
    if (!r.u32(names) || names > body.size() || (!d.settled && names != 0)) return std::nullopt;
    d.names.reserve(names);
    for (uint32_t k = 0; k < names; ++k) {
      Name n;
      uint8_t b[3];
      if (!read_name(r, n.name) || !r.bytes(b, 3) || b[0] > 2 || b[1] > 3 || (b[2] & ~(F_IGNORE | F_NESTED)))
        return std::nullopt;
      n.mark = static_cast<Name::Mark>(b[0]);
      n.kind = static_cast<platform::EntryKind>(b[1]);
      n.ignore = b[2] & F_IGNORE;
      n.nested = b[2] & F_NESTED;
      d.names.push_back(n);
    }
    memo.dirs.push_back(std::move(d));
  }
  if (!r.done()) return std::nullopt;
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
