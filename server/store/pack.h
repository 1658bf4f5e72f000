#pragma once

// The server's pack formats. A pack is three byte strings kept side by side:
// a git packfile (version 2) whose entries are git blobs or offset deltas of
// them, a git pack index (version 2) over it, and the server's own index
// (".sidx", magic "TSX1") mapping each 32-byte item id to its kind and its
// place in the pack. Packs are built in memory, written once and never
// changed. Multi-byte integers are big-endian throughout.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"

namespace trov::pack {

// Item kinds beside the object kinds 1 to 4.
inline constexpr uint8_t KIND_RECORD = 200;  // a changeset record
inline constexpr uint8_t KIND_HINTS = 201;   // the delta hints item
// Object formats: the hash of the pack trailer, the git ids and the git index.
inline constexpr uint8_t FORMAT_SHA1 = 1;
inline constexpr uint8_t FORMAT_SHA256 = 2;
inline constexpr uint8_t FLAVOUR = 'f';
// Deltas are tried only between blobs of at most this many bytes.
inline constexpr uint64_t DELTA_LIMIT = 0x800000;  // 8 MiB
// The longest chain of deltas a built pack holds.
inline constexpr int MAX_CHAIN = 10;
// Git entry types.
inline constexpr int TYPE_BLOB = 3;
inline constexpr int TYPE_OFS_DELTA = 6;

// 20 for SHA-1, 32 otherwise.
size_t hash_len(uint8_t format);

// SHA-1 (format 1) or SHA-256 (any other) of the slices end to end.
Bytes git_object_hash(uint8_t format, std::initializer_list<BytesView> slices);

// The same digest fed piece by piece.
class GitHasher {
 public:
  explicit GitHasher(uint8_t format);
  ~GitHasher();
  GitHasher(const GitHasher&) = delete;
  GitHasher& operator=(const GitHasher&) = delete;
  void update(BytesView data);
  Bytes finish() &&;

 private:
  void* ctx_;
};

// The bytes of a git entry header for a type and a payload size.
Bytes entry_header(int type, uint64_t size);
// The base distance of an offset delta in git's encoding.
Bytes encode_offset(uint64_t distance);

struct PackEntryInfo {
  Bytes git_id;
  Hash id;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t kind = 0;
  uint32_t crc32 = 0;
};

struct BuiltPack {
  std::string name;  // the trailer in lowercase hex
  Bytes pack;
  Bytes idx;
  Bytes sidx;
  uint64_t object_count = 0;  // items of kinds below 200
  uint64_t pack_length() const { return pack.size(); }
};

// Writes one pack in memory. Objects go in base first: a delta only points
// back to an entry already written.
class PackWriter {
 public:
  explicit PackWriter(uint8_t format = FORMAT_SHA1, uint8_t tag = FLAVOUR);
  bool contains(const Hash& id) const { return offsets_.contains(id); }
  // A whole entry; nothing when the id is already in the pack. An item of
  // 4 GiB or more does not fit the index and is refused.
  CoreResult<void> add_full(const Hash& id, uint8_t kind, BytesView data);
  // An offset delta against the base's entry. True when written or already
  // present; false, writing nothing, when the base is not in this pack.
  CoreResult<bool> add_delta(const Hash& id, uint8_t kind, BytesView content, const Hash& base, BytesView delta);
  // The costly part of a whole entry (its zlib stream and git id), made apart
  // from the writer so that many can be made side by side; add_prepared
  // then writes the same bytes add_full would.
  struct Prepared {
    Bytes deflated;
    Bytes git_id;
  };
  static Prepared prepare_full(uint8_t format, BytesView data);
  CoreResult<void> add_prepared(const Hash& id, uint8_t kind, uint64_t size, const Prepared& prepared);
  uint8_t format() const { return format_; }
  size_t size() const { return buffer_.size(); }
  BuiltPack finish() &&;

 private:
  void write_entry(const Hash& id, uint8_t kind, uint64_t offset, BytesView payload, BytesView content);
  void finish_entry(const Hash& id, uint8_t kind, uint64_t offset, Bytes git_id);

  uint8_t format_;
  uint8_t tag_;
  Bytes buffer_;
  std::vector<PackEntryInfo> entries_;
  std::unordered_map<Hash, uint64_t, HashHasher> offsets_;
};

// One item to pack and a delta hint: store `id` as a delta against `base`.
struct PackObject {
  Hash id;
  uint8_t kind = 0;
};
struct DeltaHint {
  Hash id;
  Hash base;
  auto operator<=>(const DeltaHint&) const = default;
  bool operator==(const DeltaHint&) const = default;
};

// Reads the whole bytes of the object at a position of the list.
using LoadFn = std::function<CoreResult<Bytes>(size_t)>;

// Builds a pack of the objects in the given order. Hints between two listed
// blobs may become deltas (when allowed); hints with an end outside the list
// are carried into the pack's hints item; other hints are dropped. A load
// error ends the build and is returned as it is.
CoreResult<BuiltPack> build(const std::vector<PackObject>& objects, const std::vector<DeltaHint>& hints,
                            bool allow_deltas, const LoadFn& load);

// One entry as read back.
struct PackEntry {
  bool is_delta = false;
  uint64_t distance = 0;  // delta only: bytes back to the base entry
  Bytes data;             // whole bytes, or the git delta
};

// Parses exactly one entry's bytes (header, offset, zlib stream).
CoreResult<PackEntry> parse_entry(BytesView entry);
// The bytes of a whole entry; a delta is "pack entry is a delta".
CoreResult<Bytes> read_full_entry(BytesView entry);

// The delta hints item: its id and content, and the pairs of a content.
std::pair<Hash, Bytes> encode_hints(const std::vector<DeltaHint>& hints);
CoreResult<std::vector<DeltaHint>> parse_hints(BytesView content);
Hash hints_id(BytesView content);

struct PackIndexEntry {
  Hash id;
  uint8_t kind = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
};

struct PackIndex {
  std::string name;
  uint8_t format = FORMAT_SHA1;
  uint8_t flavour = FLAVOUR;
  uint64_t pack_length = 0;
  std::vector<PackIndexEntry> entries;  // in file order (ascending ids)
};

// Reads a ".sidx".
CoreResult<PackIndex> parse_index(BytesView sidx);
inline CoreResult<PackIndex> parse_sidx(BytesView sidx) { return parse_index(sidx); }

// A pack list entry: a plain ".sidx", or "TSR1" naming the packs it replaces.
struct ListEntry {
  PackIndex index;
  std::vector<std::string> replaced;
};
Bytes encode_list_entry(const std::vector<std::string>& replaced, BytesView sidx);
CoreResult<ListEntry> parse_list_entry(BytesView bytes);

// Blob-store keys: "p/{project}/pack/f-{name}.{ext}" and pack list entry n
// under "p/{project}/packs/" (n zero-padded to 20 digits).
std::string pack_file_key(int64_t project_id, std::string_view name, std::string_view ext);
std::string pack_list_prefix(int64_t project_id);
std::string pack_list_key(int64_t project_id, uint64_t n);

}  // namespace trov::pack

namespace trov::packs {
// The builder under the name the pack store uses.
inline CoreResult<pack::BuiltPack> build_pack(const std::vector<pack::PackObject>& objects,
                                              const std::vector<pack::DeltaHint>& hints, bool use_hints,
                                              const pack::LoadFn& read) {
  return pack::build(objects, hints, use_hints, read);
}
inline std::string pack_file_key(int64_t project_id, std::string_view name, std::string_view ext) {
  return pack::pack_file_key(project_id, name, ext);
}
}  // namespace trov::packs
