/*
 * Turns file changes, refs, hashes and texts into a compact binary form and reads them back, and
 * computes SHA-256 digests over that same form. The append functions grow a byte buffer, while
 * BinReader walks a view with one cursor and answers false at the first piece that is cut short or
 * malformed. Sealed files end in a hash that is checked before or beside the reading. The digests
 * feed the same encoding to the hash in blocks, so a change to the layout of a change or ref
 * alters both the cached files and every digest built on them.
 */
#include "lib/worktree/change_digest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/utf8.h"
#include "platform/parallel.h"

namespace trov::worktree {

// Low byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void append_u32(Bytes& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}

// Each run fills its own buffer, and the buffers are joined in run order, so the output does not
// depend on which thread ends first. `room_after` only reserves space for what the caller appends
// next.
uint32_t append_runs(Bytes& out, size_t runs, const std::function<uint32_t(size_t, Bytes&)>& make,
                     size_t room_after) {
  std::vector<Bytes> parts(runs);
  std::vector<uint32_t> counts(runs, 0);
  platform::parallel_for(runs, [&](size_t r) { counts[r] = make(r, parts[r]); });
  uint32_t count = 0;
  size_t size = out.size() + room_after;
  for (size_t r = 0; r < runs; ++r) {
    count += counts[r];
    size += parts[r].size();
  }
  out.reserve(size);
  for (const Bytes& part : parts) out.append(part);
  return count;
}

void append_u64(Bytes& out, uint64_t v) {
  append_u32(out, static_cast<uint32_t>(v));
  append_u32(out, static_cast<uint32_t>(v >> 32));
}

void append_hash(Bytes& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.bytes.data()), 32); }

void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

void append_ref(Bytes& out, const std::optional<FileRef>& ref) {
  if (!ref) {
    out.push_back(0);
    return;
  }
  // Bit 0 marks a ref as present, so an absent one is a lone 0 byte. An executable with a graph
  // gets 1 + 2 + 8 = 11, followed by 64 bytes of hashes.
  out.push_back(static_cast<char>(1 | (ref->exec ? 2 : 0) | (ref->link ? 4 : 0) | (ref->graph ? 8 : 0)));
  append_hash(out, ref->blob);
  if (ref->graph) append_hash(out, *ref->graph);
}

// Has to agree with append_change, since encode_applied_cache reserves its run buffers by it. A
// new file "a.txt" without graph, rename or ops takes 4 + 5 + 1 + 33 + 1 + 4 = 48 bytes.
size_t change_size(const FileChange& c) {
  auto ref_size = [](const std::optional<FileRef>& r) -> size_t { return !r ? 1 : r->graph ? 65 : 33; };
  return 4 + c.path.size() + ref_size(c.old) + ref_size(c.new_) + 1 + (c.renamed_from ? 4 + c.renamed_from->size() : 0) +
         4 + 32 * c.ops.size();
}

void append_change(Bytes& out, const FileChange& c) {
  append_text(out, c.path);
  append_ref(out, c.old);
  append_ref(out, c.new_);
  out.push_back(c.renamed_from ? 1 : 0);
  if (c.renamed_from) append_text(out, *c.renamed_from);
  append_u32(out, static_cast<uint32_t>(c.ops.size()));
  for (const Hash& op : c.ops) append_hash(out, op);
}

void seal(Bytes& out) { append_hash(out, hash::sha256(out)); }

std::optional<BytesView> sealed_body(BytesView bytes, std::string_view magic) {
  auto body = unchecked_body(bytes, magic);
  if (!body || !seal_holds(bytes)) return std::nullopt;
  return body;
}

// Checks only the length and the magic, which also keeps the subtraction below from wrapping. The
// applied cache starts from here because its seal leaves out the key, so seal_holds would not fit
// it.
std::optional<BytesView> unchecked_body(BytesView bytes, std::string_view magic) {
  if (bytes.size() < magic.size() + 32 || bytes.substr(0, magic.size()) != magic) return std::nullopt;
  return bytes.substr(magic.size(), bytes.size() - 32 - magic.size());
}

bool seal_holds(BytesView bytes) {
  if (bytes.size() < 32) return false;
  BytesView body = bytes.substr(0, bytes.size() - 32);
  Hash sum;
  std::memcpy(sum.bytes.data(), bytes.data() + body.size(), 32);
  return hash::sha256(body) == sum;
}

// The count is not used to reserve memory: a wrong one just runs out of bytes and fails. The end
// hint makes inserting cheap when the paths come in order.
bool BinReader::file_map(FileMap& files) {
  uint32_t n = 0;
  if (!u32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string path;
    std::optional<FileRef> r;
    if (!text(path) || !ref(r) || !r) return false;
    files.emplace_hint(files.end(), std::move(path), *r);
  }
  return true;
}

bool BinReader::u32(uint32_t& v) {
  // The cursor never passes the end, so this subtraction cannot wrap, whereas adding a length read
  // from the data to the cursor could.
  if (b_.size() - at_ < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b_[at_ + i])) << (8 * i);
  at_ += 4;
  return true;
}

bool BinReader::u64(uint64_t& v) {
  uint32_t lo = 0, hi = 0;
  if (!u32(lo) || !u32(hi)) return false;
  v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

bool BinReader::bytes(void* out, size_t n) {
  if (b_.size() - at_ < n) return false;
  std::memcpy(out, b_.data() + at_, n);
  at_ += n;
  return true;
}

bool BinReader::view(std::string_view& out, size_t n) {
  if (b_.size() - at_ < n) return false;
  out = b_.substr(at_, n);
  at_ += n;
  return true;
}

bool BinReader::hash(Hash& h) { return bytes(h.bytes.data(), 32); }

bool BinReader::text(std::string& s) {
  std::string_view v;
  if (!text_view(v)) return false;
  s.assign(v);
  return true;
}

// The view points into the reader's bytes and is valid only as long as they are.
bool BinReader::text_view(std::string_view& s) { return view_text(s) && is_utf8(s); }

// Unknown flag bits, or flags without the present bit, are refused. `r` is set only once the whole
// ref has been read.
bool BinReader::ref(std::optional<FileRef>& r) {
  if (at_ >= b_.size()) return false;
  uint8_t flags = static_cast<uint8_t>(b_[at_++]);
  if (!(flags & 1)) {
    r.reset();
    return flags == 0;
  }
  if (flags & ~0x0f) return false;
  FileRef out;
  out.exec = flags & 2;
  out.link = flags & 4;
  if (!hash(out.blob)) return false;
  if (flags & 8) {
    Hash g;
    if (!hash(g)) return false;
    out.graph = g;
  }
  r = out;
  return true;
}

bool BinReader::skip_ref() {
  if (at_ >= b_.size()) return false;
  const uint8_t flags = static_cast<uint8_t>(b_[at_++]);
  if (!(flags & 1)) return flags == 0;
  if (flags & ~0x0f) return false;
  const size_t n = flags & 8 ? 64 : 32;
  if (b_.size() - at_ < n) return false;
  at_ += n;
  return true;
}

// Must step over exactly the bytes that change() reads, as read_changes finds the starts of its
// parallel parts with it. UTF-8 is not checked here; change() does that when the part is read.
bool BinReader::skip_change() {
  std::string_view text;
  if (!view_text(text) || !skip_ref() || !skip_ref() || at_ >= b_.size()) return false;
  const uint8_t renamed = static_cast<uint8_t>(b_[at_++]);
  if (renamed > 1 || (renamed && !view_text(text))) return false;
  uint32_t n = 0;
  if (!u32(n) || (b_.size() - at_) / 32 < n) return false;
  at_ += size_t{n} * 32;
  return true;
}

bool BinReader::view_text(std::string_view& s) {
  uint32_t n = 0;
  if (!u32(n) || b_.size() - at_ < n) return false;
  s = b_.substr(at_, n);
  at_ += n;
  return true;
}

bool BinReader::change(FileChange& c) {
  if (!text(c.path) || !ref(c.old) || !ref(c.new_) || at_ >= b_.size()) return false;
  uint8_t renamed = static_cast<uint8_t>(b_[at_++]);
  if (renamed > 1) return false;
  c.renamed_from.reset();
  if (renamed) {
    std::string from;
    if (!text(from)) return false;
    c.renamed_from = std::move(from);
  }
  uint32_t n = 0;
  // Dividing the bytes left, rather than multiplying the count, avoids overflow and bounds the
  // resize by the data. It also means the hash reads below cannot fail.
  if (!u32(n) || (b_.size() - at_) / 32 < n) return false;
  c.ops.resize(n);
  for (Hash& op : c.ops) hash(op);
  return true;
}

namespace {

void append_uuid(Bytes& out, const Uuid& u) { out.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()); }

// The count of a list's changes and the digest of each of its blocks (below).
void append_digested_changes(Bytes& out, const std::vector<FileChange>& list);

// Bytes fed to a digest in pieces of about 64 KiB.
class Feed {
 public:
  Feed() { buf_.reserve(1 << 16); }
  Bytes& buf() { return buf_; }
  void flush_if_full() {
    // Flushing 1 KiB short of the reserved size lets a usual append fit without growing the
    // buffer. Where the flushes fall does not affect the digest.
    if (buf_.size() >= (1 << 16) - 1024) {
      h_.update(buf_);
      buf_.clear();
    }
  }
  void id(const Uuid& u) { append_uuid(buf_, u); }
  void changes(const std::vector<FileChange>& list) {
    append_digested_changes(buf_, list);
    flush_if_full();
  }
  Hash finish() {
    h_.update(buf_);
    return h_.finish();
  }

 private:
  hash::Sha256 h_;
  Bytes buf_;
};

// A list's changes go into a digest by blocks of this many, each block by
// its own digest: a long list is hashed on several threads, and the digest
// is the same however many there are.
constexpr size_t DIGEST_BLOCK = 2048;

void append_digested_changes(Bytes& out, const std::vector<FileChange>& list) {
  append_u32(out, static_cast<uint32_t>(list.size()));
  // Rounds up: 5000 changes make 3 blocks, of 2048, 2048 and 904, and an empty list makes none,
  // leaving just its count. The block size is part of the digest's definition, so changing it
  // changes the digests.
  const size_t blocks = (list.size() + DIGEST_BLOCK - 1) / DIGEST_BLOCK;
  std::vector<Hash> digests(blocks);
  platform::parallel_for(blocks, [&](size_t k) {
    Feed f;
    for (size_t i = k * DIGEST_BLOCK; i < std::min(list.size(), (k + 1) * DIGEST_BLOCK); ++i) {
      append_change(f.buf(), list[i]);
      f.flush_if_full();
    }
    digests[k] = f.finish();
  });
  for (const Hash& d : digests) append_hash(out, d);
}

}  // namespace

Hash applied_digest(const AppliedChanges& applied) {
  Feed f;
  for (const auto& [id, changes] : applied) {
    f.id(id);
    f.changes(changes);
  }
  return f.finish();
}

// Splits the input of applied_digest around one id, so that applied_digest_with can try different
// changes for it without digesting the other sets again. It relies on the sets coming in ascending
// id order. With sets 1 and 3 and id 2, `before` holds set 1 and then id 2, and `after` holds set
// 3.
DigestAround applied_digest_around(const AppliedChanges& applied, const Uuid& id) {
  DigestAround out;
  bool put = false;
  for (const auto& [other, changes] : applied) {
    if (!put && !(other < id)) {
      append_uuid(out.before, id);
      put = true;
      // The changes already applied under this id are left out, since the caller supplies their
      // replacement.
      if (other == id) continue;
    }
    Bytes& to = put ? out.after : out.before;
    append_uuid(to, other);
    append_digested_changes(to, changes);
  }
  // Reached when the id sorts after all the others or the set is empty.
  if (!put) append_uuid(out.before, id);
  return out;
}

Hash applied_digest_with(const DigestAround& around, const std::vector<FileChange>& changes) {
  Feed f;
  // Replaces the whole buffer, so it has to come before anything else is fed.
  f.buf() = around.before;
  f.changes(changes);
  f.flush_if_full();
  f.buf().append(around.after);
  return f.finish();
}

Hash composition_key(const FileMap& base, const std::vector<Uuid>& order, const AppliedChanges& applied) {
  Feed f;
  append_u32(f.buf(), static_cast<uint32_t>(base.size()));
  for (const auto& [path, ref] : base) {
    append_text(f.buf(), path);
    append_ref(f.buf(), ref);
    f.flush_if_full();
  }
  append_u32(f.buf(), static_cast<uint32_t>(order.size()));
  for (const Uuid& id : order) {
    f.id(id);
    auto it = applied.find(id);
    // This byte tells an id with no applied entry from one whose list of changes is empty. Applied
    // sets that `order` does not name leave the key unchanged.
    f.buf().push_back(it == applied.end() ? 0 : 1);
    if (it != applied.end()) f.changes(it->second);
  }
  return f.finish();
}

}  // namespace trov::worktree
