#include "lib/worktree/change_digest.h"

namespace trov::worktree {

namespace {

void append_u32(Bytes& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}

void append_hash(Bytes& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.bytes.data()), 32); }

}  // namespace

void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

void append_ref(Bytes& out, const std::optional<FileRef>& ref) {
  if (!ref) {
    out.push_back(0);
    return;
  }
  out.push_back(static_cast<char>(1 | (ref->exec ? 2 : 0) | (ref->link ? 4 : 0) | (ref->graph ? 8 : 0)));
  append_hash(out, ref->blob);
  if (ref->graph) append_hash(out, *ref->graph);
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

namespace {

// Bytes fed to a digest in pieces of about 64 KiB.
class Feed {
 public:
  Feed() { buf_.reserve(1 << 16); }
  Bytes& buf() { return buf_; }
  void flush_if_full() {
    if (buf_.size() >= (1 << 16) - 1024) {
      h_.update(buf_);
      buf_.clear();
    }
  }
  void id(const Uuid& u) { buf_.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()); }
  void changes(const std::vector<FileChange>& list) {
    append_u32(buf_, static_cast<uint32_t>(list.size()));
    for (const FileChange& c : list) {
      append_change(buf_, c);
      flush_if_full();
    }
  }
  Hash finish() {
    h_.update(buf_);
    return h_.finish();
  }

 private:
  hash::Sha256 h_;
  Bytes buf_;
};

}  // namespace

Hash applied_digest(const AppliedChanges& applied) {
  Feed f;
  for (const auto& [id, changes] : applied) {
    f.id(id);
    f.changes(changes);
  }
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
    f.buf().push_back(it == applied.end() ? 0 : 1);
    if (it != applied.end()) f.changes(it->second);
  }
  return f.finish();
}

}  // namespace trov::worktree
