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

Hash applied_digest(const AppliedChanges& applied) {
  hash::Sha256 h;
  Bytes buf;
  buf.reserve(1 << 16);
  for (const auto& [id, changes] : applied) {
    buf.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    append_u32(buf, static_cast<uint32_t>(changes.size()));
    for (const FileChange& c : changes) {
      append_change(buf, c);
      if (buf.size() >= (1 << 16) - 512) {
        h.update(buf);
        buf.clear();
      }
    }
  }
  h.update(buf);
  return h.finish();
}

}  // namespace trov::worktree
