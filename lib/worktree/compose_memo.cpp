/*
 * Keeps what rebasing changes gave, so that a later command can look results up instead of
 * replaying them. Reading the file checks its seal and decodes the whole composition at once,
 * while the single results stay as raw bytes until a lookup, an addition or a write needs them.
 * Apply_changesets asks for the whole first and hands the memo to the rebase of each changeset
 * only when that fails. The store has to be set before lookups: without one, a result naming an
 * object that a merge stored is refused. Additions stay in memory until the file is written.
 */
#include "lib/worktree/compose_memo.h"

#include <cstring>

#include "core/store.h"
#include "core/utf8.h"
#include "lib/local/store.h"
#include "lib/worktree/change_digest.h"
#include "lib/worktree/worktree.h"
#include "platform/fs.h"

namespace trov::worktree {

namespace {

constexpr std::string_view MAGIC = "TROVCMP2";

// The key covers all that the rebase of one change depends on here. An absent tip still adds its
// flag byte, so a change meeting no entry has another key than one meeting an entry.
Hash key_of(const FileChange& c, const std::optional<FileRef>& tip, const MergeLabels& labels) {
  Bytes k;
  k.reserve(256);
  append_text(k, labels.ours_label);
  append_text(k, labels.base_label);
  append_text(k, labels.theirs_label);
  append_change(k, c);
  append_ref(k, tip);
  return hash::sha256(k);
}

}  // namespace

std::shared_ptr<ComposeMemo> ComposeMemo::read(const std::filesystem::path& file) {
  auto bytes = platform::read_file(file.string());
  if (bytes)
    if (auto memo = decode(*bytes)) return std::make_shared<ComposeMemo>(std::move(*memo));
  return std::make_shared<ComposeMemo>();
}

namespace {

void put_conflicts(Bytes& out, const std::vector<Conflict>& conflicts) {
  append_u32(out, static_cast<uint32_t>(conflicts.size()));
  for (const Conflict& k : conflicts) {
    append_text(out, k.path);
    append_text(out, k.reason);
    append_u32(out, static_cast<uint32_t>(k.theirs.size()));
    for (const Hash& h : k.theirs) append_hash(out, h);
  }
}

// On false, out may hold the conflicts read so far; the callers then drop the whole record.
bool read_conflicts(BinReader& r, std::vector<Conflict>& out) {
  uint32_t n = 0;
  if (!r.u32(n)) return false;
  for (uint32_t j = 0; j < n; ++j) {
    Conflict k;
    uint32_t theirs = 0;
    if (!r.text(k.path) || !r.text(k.reason) || !r.u32(theirs)) return false;
    for (uint32_t t = 0; t < theirs; ++t) {
      Hash h;
      if (!r.hash(h)) return false;
      k.theirs.push_back(h);
    }
    out.push_back(std::move(k));
  }
  return true;
}

}  // namespace

Bytes ComposeMemo::encode() const {
  // Entries still pending would be missing from the output, so they are decoded first, even though
  // the method is const.
  const_cast<ComposeMemo*>(this)->decode_entries();
  Bytes out;
  out.append(MAGIC);
  out.push_back(whole_ ? 1 : 0);
  if (whole_) {
    append_hash(out, whole_->key);
    append_file_map(out, whole_->files);
    put_conflicts(out, whole_->conflicts);
    append_u32(out, static_cast<uint32_t>(whole_->made.size()));
    for (const Hash& h : whole_->made) append_hash(out, h);
  }
  append_u32(out, static_cast<uint32_t>(entries_.size()));
  for (const auto& [key, e] : entries_) {
    append_hash(out, key);
    append_u32(out, static_cast<uint32_t>(e.result.changes.size()));
    for (const FileChange& c : e.result.changes) {
      append_text(out, c.path);
      append_ref(out, c.new_);
    }
    put_conflicts(out, e.result.conflicts);
  }
  seal(out);
  return out;
}

std::optional<ComposeMemo> ComposeMemo::decode(BytesView bytes) {
  auto body = sealed_body(bytes, MAGIC);
  // The shortest body is 5 bytes: the flag for the whole (1) and the count of entries (4).
  if (!body || body->size() < 5) return std::nullopt;
  BytesView rest = *body;
  ComposeMemo memo;
  const uint8_t has_whole = static_cast<uint8_t>(rest[0]);
  rest.remove_prefix(1);
  if (has_whole > 1) return std::nullopt;
  BinReader r(rest);
  if (has_whole) {
    Whole w;
    uint32_t n = 0;
    if (!r.hash(w.key) || !r.file_map(w.files)) return std::nullopt;
    if (!read_conflicts(r, w.conflicts) || !r.u32(n)) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i) {
      Hash h;
      if (!r.hash(h)) return std::nullopt;
      w.made.push_back(h);
    }
    memo.whole_ = std::move(w);
  }
  // A copy, since the memo outlives the buffer that read() passes in. It starts at the count of
  // entries, just after the whole if there is one.
  memo.pending_ = Bytes(rest.substr(r.at()));
  return memo;
}

void ComposeMemo::decode_entries() {
  if (pending_.empty()) return;
  Bytes bytes = std::move(pending_);
  // Empty pending bytes mean that decoding is done, so later calls return at once.
  pending_.clear();
  BinReader r(bytes);
  // One bad entry drops them all; the whole composition, decoded earlier, stays.
  auto fail = [&] { entries_.clear(); };
  uint32_t count = 0;
  if (!r.u32(count)) return fail();
  entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Hash key;
    Entry e;
    uint32_t n = 0;
    if (!r.hash(key) || !r.u32(n)) return fail();
    for (uint32_t j = 0; j < n; ++j) {
      FileChange c;
      if (!r.text(c.path) || !r.ref(c.new_)) return fail();
      e.result.changes.push_back(std::move(c));
    }
    if (!read_conflicts(r, e.result.conflicts)) return fail();
    entries_.insert_or_assign(key, std::move(e));
  }
  if (!r.done()) return fail();
}

bool ComposeMemo::stored(const Hash& id) const {
  // No store, or a failed lookup, counts as not stored: the result is then made again rather than
  // used.
  if (!store_) return false;
  if (const auto* local = dynamic_cast<const local::LocalStore*>(store_)) {
    auto has = local::has_object(*local, id);
    return has && *has;
  }
  auto raw = store_->get_raw(id);
  return raw && *raw;
}

const ComposeMemo::Whole* ComposeMemo::whole(const Hash& key) const {
  if (!whole_ || whole_->key != key) return nullptr;
  for (const Hash& id : whole_->made)
    if (!stored(id)) return nullptr;
  return &*whole_;
}

void ComposeMemo::keep_whole(Whole whole) {
  // Set even when the key is unchanged and nothing needs writing, because keep_memo_composition
  // asks whether this process composed.
  made_whole_ = true;
  if (whole_ && whole_->key == whole.key) return;
  whole_ = std::move(whole);
  changed_ = true;
}

bool ComposeMemo::present(const FileChange& change, const std::optional<FileRef>& tip,
                          const RebaseResult& result) const {
  // The change's and the tip's own objects are the caller's to keep; what a
  // merge stored is checked.
  auto known = [&](const Hash& id) {
    auto mine = [&](const std::optional<FileRef>& r) { return r && (r->blob == id || r->graph == id); };
    return mine(change.new_) || mine(change.old) || mine(tip);
  };
  for (const FileChange& c : result.changes) {
    if (!c.new_) continue;
    std::vector<Hash> ids{c.new_->blob};
    if (c.new_->graph) ids.push_back(*c.new_->graph);
    for (const Hash& id : ids) {
      if (known(id)) continue;
      if (!stored(id)) return false;
    }
  }
  return true;
}

// The pointer leads into the map and holds until that entry is replaced or dropped.
const RebaseResult* ComposeMemo::find(const FileChange& change, const std::optional<FileRef>& tip,
                                      const MergeLabels& labels) {
  decode_entries();
  auto it = entries_.find(key_of(change, tip, labels));
  if (it == entries_.end() || !present(change, tip, it->second.result)) return nullptr;
  it->second.used = true;
  return &it->second.result;
}

void ComposeMemo::keep(const FileChange& change, const std::optional<FileRef>& tip, const MergeLabels& labels,
                       RebaseResult result) {
  // Decoding later could overwrite the new result with the file's, or clear it on a bad entry.
  decode_entries();
  for (FileChange& c : result.changes) {
    // The file holds only path and new entry, so these fields go now and a result is the same
    // before and after a reading.
    c.old.reset();
    c.renamed_from.reset();
    c.ops.clear();
  }
  entries_.insert_or_assign(key_of(change, tip, labels), Entry{std::move(result), true});
  changed_ = true;
}

client::Result<void> ComposeMemo::write_if_changed(const std::filesystem::path& file, size_t live) {
  if (!changed_) return {};
  decode_entries();
  // With 10 live changes, up to 1044 entries all stay; from 1045 on, those neither found nor added
  // since the reading go.
  if (entries_.size() > 2 * live + 1024) std::erase_if(entries_, [](const auto& e) { return !e.second.used; });
  TROV_TRY(write_file_atomic(file, encode()));
  // Reached only after a successful write, so a failed one is tried again by the next call.
  changed_ = false;
  return {};
}

}  // namespace trov::worktree
