#include "core/tree.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/object.h"
#include "core/object_codec.h"

namespace trov::object {

namespace {

constexpr std::string_view kMagic = "trov-tree 2\n";
// The least size of one binary entry: a one-byte name length, an empty name,
// the flags and the hash.
constexpr size_t kMinEntry = 34;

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

CoreResult<Tree> decode_binary(BytesView body) {
  encoding::Cursor c{body, "tree"};
  uint64_t count = TROV_TRY(encoding::read_count(c, kMinEntry));
  Tree tree;
  BytesView prev;
  for (uint64_t i = 0; i < count; ++i) {
    BytesView name = TROV_TRY(encoding::read_bytes(c));
    if (i > 0 && !(prev < name)) return std::unexpected(c.fail("entries are not in ascending order"));
    if (!valid_utf8(name)) return std::unexpected(c.fail("entry name is not UTF-8"));
    uint8_t flags = TROV_TRY(encoding::read_byte(c));
    if ((flags & ~4u) > 3) return std::unexpected(c.fail("unknown entry kind"));
    TreeEntry e;
    e.kind = static_cast<EntryKind>(flags & 3);
    e.hash = TROV_TRY(encoding::read_id(c));
    if (flags & 4) e.graph = TROV_TRY(encoding::read_id(c));
    tree.entries.emplace_hint(tree.entries.end(), std::string(name), std::move(e));
    prev = name;
  }
  TROV_TRY(encoding::expect_end(c));
  return tree;
}

// The older JSON form. It is read here rather than through a general JSON
// value so that a large tree is read in one pass; containers the tree does
// not use are skipped with an explicit stack.
class JsonTreeReader {
 public:
  explicit JsonTreeReader(BytesView s) : s_(s) {}

  std::expected<Tree, std::string> read() {
    Tree tree;
    if (!read_tree(tree)) return std::unexpected(err_);
    ws();
    if (i_ < s_.size()) {
      fail("trailing characters");
      return std::unexpected(err_);
    }
    return tree;
  }

 private:
  bool fail(std::string_view what) {
    size_t line = 1, col = 0;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    err_ = fmt::format("{} at line {} column {}", what, line, col);
    return false;
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  // The type word of the value that starts here, for "invalid type" messages.
  const char* type_here() const {
    switch (peek()) {
      case '{': return "map";
      case '[': return "sequence";
      case '"': return "string";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      default: return "number";
    }
  }
  bool invalid_type(std::string_view expected) {
    ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (!starts_value()) return fail("expected value");
    return fail(fmt::format("invalid type: {}, expected {}", type_here(), expected));
  }
  bool starts_value() const {
    char c = peek();
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  }

  bool expect(char c, const char* what) {
    ws();
    if (at_end()) return fail(fmt::format("EOF while parsing {}", what));
    if (s_[i_] != c) return fail(fmt::format("expected `{}`", c));
    ++i_;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool read_u16(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      int d = hex_digit(s_[i_]);
      if (d < 0) return fail("invalid escape");
      out = (out << 4) | static_cast<uint32_t>(d);
      ++i_;
    }
    return true;
  }
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // A string starting at its opening quote (already checked to be there).
  bool read_string(std::string& out) {
    ++i_;
    out.clear();
    while (true) {
      size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (at_end()) return fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!read_u16(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            i_ += 2;
            if (!read_u16(lo)) return false;
            if (lo < 0xdc00 || lo > 0xdfff) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default: --i_; return fail("invalid escape");
      }
    }
    if (!valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }

  bool read_literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("expected value");
    i_ += word.size();
    return true;
  }

  bool read_number() {
    size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return fail(i_ == start ? "expected value" : "invalid number");
    }
    if (peek() == '.') {
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    return true;
  }

  // Skips one value of any shape without recursion.
  bool skip_value() {
    std::vector<char> open;  // '{' or '['
    std::string scratch;
    while (true) {
      ws();
      if (at_end()) return fail("EOF while parsing a value");
      char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++i_;
        } else {
          if (open.size() >= kMaxDepth) return fail("recursion limit exceeded");
          open.push_back(c);
          if (c == '{' && !member_key(scratch)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!read_string(scratch)) return false;
      } else if (c == 't') {
        if (!read_literal("true")) return false;
      } else if (c == 'f') {
        if (!read_literal("false")) return false;
      } else if (c == 'n') {
        if (!read_literal("null")) return false;
      } else {
        if (!read_number()) return false;
      }
      // A value is complete: close the containers that end here.
      while (true) {
        if (open.empty()) return true;
        ws();
        if (at_end()) return fail(open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        char n = s_[i_];
        if (n == ',') {
          ++i_;
          if (open.back() == '{' && !member_key(scratch)) return false;
          break;
        }
        if ((open.back() == '{' && n == '}') || (open.back() == '[' && n == ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(open.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }

  // An object member's key and the colon after it.
  bool member_key(std::string& key) {
    ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (s_[i_] != '"') return fail("key must be a string");
    if (!read_string(key)) return false;
    return expect(':', "an object");
  }

  // Walks the members of an object, calling `each(key)` with the reader at the
  // member's value; `each` must consume the value.
  template <class F>
  bool members(F&& each) {
    ++i_;  // '{'
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    std::string key;
    while (true) {
      if (!member_key(key)) return false;
      if (!each(key)) return false;
      ws();
      if (at_end()) return fail("EOF while parsing an object");
      char c = s_[i_++];
      if (c == '}') return true;
      if (c != ',') {
        --i_;
        return fail("expected `,` or `}`");
      }
    }
  }

  // The elements of an array: `each(index)` with the reader at the element.
  template <class F>
  bool elements(F&& each, size_t& count) {
    ++i_;  // '['
    count = 0;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!each(count)) return false;
      ++count;
      ws();
      if (at_end()) return fail("EOF while parsing a list");
      char c = s_[i_++];
      if (c == ']') return true;
      if (c != ',') {
        --i_;
        return fail("expected `,` or `]`");
      }
    }
  }

  bool read_tree(Tree& tree) {
    ws();
    if (peek() == '{') {
      bool seen = false;
      if (!members([&](const std::string& key) {
            if (key != "entries") return skip_value();
            if (seen) return fail("duplicate field `entries`");
            seen = true;
            return read_entries(tree);
          }))
        return false;
      if (!seen) return fail("missing field `entries`");
      return true;
    }
    if (peek() == '[') {
      size_t n = 0;
      if (!elements(
              [&](size_t k) {
                if (k > 0) return fail("invalid length 2, expected fewer elements in array");
                return read_entries(tree);
              },
              n))
        return false;
      if (n == 0) return fail("invalid length 0, expected struct Tree with 1 element");
      return true;
    }
    return invalid_type("struct Tree");
  }

  bool read_entries(Tree& tree) {
    ws();
    if (peek() != '{') return invalid_type("a map");
    std::string name;
    return members([&](const std::string& key) {
      name = key;
      TreeEntry e;
      if (!read_entry(e)) return false;
      tree.entries.insert_or_assign(name, std::move(e));
      return true;
    });
  }

  bool read_kind(EntryKind& kind) {
    ws();
    if (peek() != '"') return invalid_type("enum EntryKind");
    std::string word;
    if (!read_string(word)) return false;
    for (EntryKind k : {EntryKind::File, EntryKind::Exec, EntryKind::Dir, EntryKind::Link}) {
      if (word == entry_kind_name(k)) {
        kind = k;
        return true;
      }
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `file`, `exec`, `dir`, `link`", word));
  }

  bool read_hash(Hash& h) {
    ws();
    if (peek() != '"') return invalid_type("a string");
    std::string text;
    if (!read_string(text)) return false;
    auto parsed = hash::parse_hex(text);
    if (!parsed) return fail(parsed.error().display());
    h = *parsed;
    return true;
  }

  bool read_graph(std::optional<Hash>& g) {
    ws();
    if (peek() == 'n') {
      g.reset();
      return read_literal("null");
    }
    Hash h;
    if (!read_hash(h)) return false;
    g = h;
    return true;
  }

  bool read_entry(TreeEntry& e) {
    ws();
    if (peek() == '{') {
      bool has_kind = false, has_hash = false, has_graph = false;
      if (!members([&](const std::string& key) {
            if (key == "kind") {
              if (has_kind) return fail("duplicate field `kind`");
              has_kind = true;
              return read_kind(e.kind);
            }
            if (key == "hash") {
              if (has_hash) return fail("duplicate field `hash`");
              has_hash = true;
              return read_hash(e.hash);
            }
            if (key == "graph") {
              if (has_graph) return fail("duplicate field `graph`");
              has_graph = true;
              return read_graph(e.graph);
            }
            return skip_value();
          }))
        return false;
      if (!has_kind) return fail("missing field `kind`");
      if (!has_hash) return fail("missing field `hash`");
      return true;
    }
    if (peek() == '[') {
      size_t n = 0;
      if (!elements(
              [&](size_t k) {
                switch (k) {
                  case 0: return read_kind(e.kind);
                  case 1: return read_hash(e.hash);
                  case 2: return read_graph(e.graph);
                  default: return fail(fmt::format("invalid length {}, expected fewer elements in array", k + 1));
                }
              },
              n))
        return false;
      if (n < 2) return fail(fmt::format("invalid length {}, expected struct TreeEntry with 3 elements", n));
      return true;
    }
    return invalid_type("struct TreeEntry");
  }

  static constexpr size_t kMaxDepth = 128;
  BytesView s_;
  size_t i_ = 0;
  std::string err_;
};

// A JSON string with the usual escapes: the quote, the backslash, the short
// forms of the control characters and \u00XX for the rest below 0x20.
void write_json_string(Bytes& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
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
  Bytes out = encoding::start_object(kMagic, 48 * tree.entries.size());
  encoding::write_varint(out, tree.entries.size());
  for (const auto& [name, e] : tree.entries) {
    encoding::write_bytes(out, name);
    out += static_cast<char>(static_cast<uint8_t>(e.kind) | (e.graph ? 4 : 0));
    out += as_view(e.hash.span());
    if (e.graph) out += as_view(e.graph->span());
  }
  return out;
}

Bytes encode_tree_json(const Tree& tree) {
  Bytes out;
  out.reserve(128);
  out += "{\"entries\":{";
  bool first = true;
  for (const auto& [name, e] : tree.entries) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, name);
    out += ":{\"kind\":\"";
    out += entry_kind_name(e.kind);
    out += "\",\"hash\":\"";
    hash::fmt_hex(e.hash, out);
    out += '"';
    if (e.graph) {
      out += ",\"graph\":\"";
      hash::fmt_hex(*e.graph, out);
      out += '"';
    }
    out += '}';
  }
  out += "}}";
  return out;
}

CoreResult<Tree> decode_tree(BytesView bytes) {
  if (is_binary_tree(bytes)) return decode_binary(bytes.substr(kMagic.size()));
  auto tree = JsonTreeReader(bytes).read();
  if (!tree) return std::unexpected(CoreError::corrupt("not a tree: " + tree.error()));
  return std::move(*tree);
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
