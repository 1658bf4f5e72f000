#include "core/tree.h"

#include <string>

#include "core/object.h"

namespace trov::object {

namespace {

constexpr std::string_view kMagic = "trov-tree 2\n";
// The least size of one binary entry: a one-byte name length, an empty name,
// the flags and the hash.
constexpr size_t kMinEntry = 34;

void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

CoreError tree_corrupt(std::string_view detail) {
  return CoreError::corrupt(std::string("not a trov tree: ").append(detail));
}

// Reads the binary body after the magic.
class Reader {
 public:
  explicit Reader(BytesView rest) : rest_(rest) {}
  size_t left() const { return rest_.size(); }

  CoreResult<uint64_t> varint() {
    uint64_t v = 0;
    for (size_t i = 0; i < 10; ++i) {
      if (i >= rest_.size()) return std::unexpected(tree_corrupt("truncated"));
      auto b = static_cast<uint8_t>(rest_[i]);
      if (i == 9 && b > 1) return std::unexpected(tree_corrupt("varint overflows"));
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        if (i > 0 && b == 0) return std::unexpected(tree_corrupt("varint is not in its shortest form"));
        rest_.remove_prefix(i + 1);
        return v;
      }
    }
    // A tenth byte of 0 or 1 never has the high bit set.
    return std::unexpected(tree_corrupt("varint overflows"));
  }

  BytesView take(size_t n) {
    BytesView out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  BytesView rest_;
};

bool valid_utf8(BytesView s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return true;
}

Hash hash_at(BytesView b) {
  Hash h;
  std::copy(b.begin(), b.end(), h.bytes.begin());
  return h;
}

CoreResult<Tree> decode_binary(BytesView body) {
  Reader r(body);
  uint64_t count = TROV_TRY(r.varint());
  if (count > r.left() / kMinEntry) return std::unexpected(tree_corrupt("count is longer than the data"));
  Tree tree;
  BytesView prev;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = TROV_TRY(r.varint());
    if (len > r.left()) return std::unexpected(tree_corrupt("count is longer than the data"));
    BytesView name = r.take(len);
    if (i > 0 && !(prev < name)) return std::unexpected(tree_corrupt("entries are not in ascending order"));
    if (!valid_utf8(name)) return std::unexpected(tree_corrupt("entry name is not UTF-8"));
    if (r.left() < 1) return std::unexpected(tree_corrupt("truncated"));
    auto flags = static_cast<uint8_t>(r.take(1)[0]);
    if ((flags & ~4u) > 3) return std::unexpected(tree_corrupt("unknown entry kind"));
    TreeEntry e;
    e.kind = static_cast<EntryKind>(flags & 3);
    if (r.left() < 32) return std::unexpected(tree_corrupt("truncated"));
    e.hash = hash_at(r.take(32));
    if (flags & 4) {
      if (r.left() < 32) return std::unexpected(tree_corrupt("truncated"));
      e.graph = hash_at(r.take(32));
    }
    tree.entries.emplace_hint(tree.entries.end(), std::string(name), std::move(e));
    prev = name;
  }
  if (r.left() > 0) return std::unexpected(tree_corrupt("trailing bytes"));
  return tree;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Exec: return "exec";
    case EntryKind::Dir: return "dir";
    case EntryKind::Link: return "link";
  }
  return "file";
}

Bytes encode_tree(const Tree& tree) {
  Bytes out;
  out.reserve(kMagic.size() + 48 * tree.entries.size());
  out += kMagic;
  put_varint(out, tree.entries.size());
  for (const auto& [name, e] : tree.entries) {
    put_varint(out, name.size());
    out += name;
    out += static_cast<char>(static_cast<uint8_t>(e.kind) | (e.graph ? 4 : 0));
    out += as_view(e.hash.span());
    if (e.graph) out += as_view(e.graph->span());
  }
  return out;
}

Bytes encode_tree_json(const Tree& tree) {
  // TODO: JSON form
  return "{\"entries\":{}}";
}

CoreResult<Tree> decode_tree(BytesView bytes) {
  if (is_binary_tree(bytes)) return decode_binary(bytes.substr(kMagic.size()));
  return std::unexpected(CoreError::corrupt("not a tree: unsupported"));
}

Hash tree_id(const Tree& tree) { return hash_object(ObjectKind::Tree, encode_tree(tree)); }

bool is_binary_tree(BytesView bytes) { return bytes.starts_with(kMagic); }

const Hash& empty_tree_id() {
  static const Hash id = tree_id(Tree{});
  return id;
}

const Hash& empty_tree_json_id() {
  static const Hash id = hash_object(ObjectKind::Tree, encode_tree_json(Tree{}));
  return id;
}

bool is_empty_tree(const Hash& id) { return id == empty_tree_id() || id == empty_tree_json_id(); }

}  // namespace trov::object
