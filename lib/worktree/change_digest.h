#pragma once

// Digests of file changes in a fixed binary form (lengths, flags and raw
// ids, no JSON): what tells whether the applied set, or one change and the
// entry it lands on, is still the one seen before.

#include <functional>
#include <vector>

#include "core/bytes.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/tree_walk.h"
#include "core/uuid.h"
#include "lib/worktree/state.h"

namespace trov::worktree {

void append_u32(Bytes& out, uint32_t v);  // little-endian
void append_u64(Bytes& out, uint64_t v);
void append_hash(Bytes& out, const Hash& h);
void append_text(Bytes& out, std::string_view text);
// A flag byte (present, exec, link, graph), the blob and the graph id.
void append_ref(Bytes& out, const std::optional<FileRef>& ref);
void append_change(Bytes& out, const FileChange& change);
// The number of bytes append_change writes.
size_t change_size(const FileChange& change);
// Appends in order the runs that make(r, part) writes for each r in
// [0, runs), each into a buffer of its own on several threads; the sum of
// what make answers (the records of its run, say). `room_after`: bytes
// kept free at the end for what follows.
uint32_t append_runs(Bytes& out, size_t runs, const std::function<uint32_t(size_t r, Bytes& part)>& make,
                     size_t room_after = 0);
// The count, then each path and its (present) entry: of a FileMap, or of
// any sequence of (path, entry) pairs.
template <class Files>
void append_file_map(Bytes& out, const Files& files) {
  append_u32(out, static_cast<uint32_t>(files.size()));
  for (const auto& [path, ref] : files) {
    append_text(out, path);
    append_ref(out, ref);
  }
}

// The files written in this form start with a magic text and end with the
// SHA-256 of all before it: seal appends that sum; sealed_body gives what is
// between magic and sum when both check out.
void seal(Bytes& out);
std::optional<BytesView> sealed_body(BytesView bytes, std::string_view magic);
// The same in two steps, for a reader that checks the seal while it reads:
// the body, its seal unchecked, and whether the seal holds.
std::optional<BytesView> unchecked_body(BytesView bytes, std::string_view magic);
bool seal_holds(BytesView bytes);

// Reads what the append_* functions wrote; every read checks the bytes left
// and fails (false) on anything they cannot have written.
class BinReader {
 public:
  explicit BinReader(BytesView b) : b_(b) {}
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool bytes(void* out, size_t n);
  bool view(std::string_view& out, size_t n);  // the next n bytes, in place
  bool hash(Hash& h);
  bool text(std::string& s);  // UTF-8 only
  bool text_view(std::string_view& s);  // the same, in place
  bool ref(std::optional<FileRef>& r);
  bool change(FileChange& c);
  // Past the next change, as change() would read it but for the check of
  // its texts' UTF-8.
  bool skip_change();
  bool file_map(FileMap& files);
  bool done() const { return at_ == b_.size(); }
  size_t at() const { return at_; }

 private:
  bool skip_ref();
  bool view_text(std::string_view& s);  // unchecked

  BytesView b_;
  size_t at_ = 0;
};

// The applied set: each changeset id with its changes, in id order.
Hash applied_digest(const AppliedChanges& applied);
// applied_digest of `applied` with changeset `id` holding other changes (put
// among the others when it holds none), in two steps: what the digest reads
// of the others, then the digest with `id`'s changes, which need not be at
// hand until then.
struct DigestAround {
  Bytes before, after;
};
DigestAround applied_digest_around(const AppliedChanges& applied, const Uuid& id);
Hash applied_digest_with(const DigestAround& around, const std::vector<FileChange>& changes);

// Everything composing the applied changesets starts from: the base file
// map, the applied ids in order and the changes of each.
Hash composition_key(const FileMap& base, const std::vector<Uuid>& order, const AppliedChanges& applied);

}  // namespace trov::worktree
