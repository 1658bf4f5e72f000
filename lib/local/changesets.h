#pragma once

// The client's own records of its changesets (one JSON text per changeset in
// the `changesets` table of the local store, beside its head: the same
// record without its file changes), and the store entries that
// describe its object encoding: meta 'encoding' and the `encoding_map` table.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/states.h"
#include "core/uuid.h"
#include "lib/error.h"
#include "lib/local/text_parts.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::local {

class LocalStore;

struct LocalChangeset {
  Uuid id;
  std::string title;
  std::string description;
  // The topic's id in UUID text when the server gave one, else its name.
  std::optional<std::string> topic;
  std::optional<std::string> namespace_;  // `namespace` in JSON
  std::optional<std::string> owner;
  uint64_t base_seq = 0;
  std::vector<FileChange> changes;
  // The server's version that this record matches; none before the first push.
  std::optional<uint32_t> server_version;
  // Recorded edits the server has not received.
  bool dirty = false;
  std::string state;  // "active", "conflicted", "landed", "archived"
  std::vector<Conflict> conflicts;
  // The server's version when a push was refused because it had moved on.
  std::optional<uint32_t> diverged;
  std::string updated_at;
  std::optional<Uuid> after;
  std::optional<bool> draft;  // written only when set
  std::string note;           // written only when not empty

  bool operator==(const LocalChangeset&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<LocalChangeset>);

// The compact JSON text, fields in declaration order.
std::string changeset_json(const LocalChangeset& c);
// The same fields as a JSON value (for the operation log).
json::Value changeset_value(const LocalChangeset& c);
json::Result<LocalChangeset> read_changeset_from_str(std::string_view text);
json::Result<LocalChangeset> read_changeset_from_bytes(std::string_view bytes);

// ---------------------------------------------------------------- the table

// Every record that reads, by updated_at (stable); rows that do not read are
// left out.
client::Result<std::vector<LocalChangeset>> list_changesets(const LocalStore& store);

// A row that did not read as a record.
struct UnreadableChangeset {
  std::string id;
  std::string error;
};
// Every record and every row that did not read; for callers that must not
// act on a partial list (garbage collection).
struct ChangesetListing {
  std::vector<LocalChangeset> records;
  std::vector<UnreadableChangeset> unreadable;
  // The parts of the texts kept by their parts.
  std::vector<Hash> parts;
};
client::Result<ChangesetListing> list_changesets_checked(const LocalStore& store);

// None for an absent id; a row that does not read is the JSON error.
client::Result<std::optional<LocalChangeset>> get_changeset(const LocalStore& store, const Uuid& id);
// get_changeset with `changes` left empty, for readers of the other fields:
// read from the row's stored head, so that a large changeset's text is not
// read at all (a row without a head is read from its text, whose changes
// are passed over).
client::Result<std::optional<LocalChangeset>> get_changeset_head(const LocalStore& store, const Uuid& id);
// list_changesets with `changes` left empty (the same rows, in the same
// order), read from the stored heads.
client::Result<std::vector<LocalChangeset>> list_changeset_heads(const LocalStore& store);
// Every row whose fields other than `changes` read, by updated_at (stable,
// as list_changesets): that reading (changes left empty) and the row's JSON
// text as stored: for a long text kept by its parts, the join that names it
// (which get_text reads whole once it is stored as a text itself).
struct ChangesetText {
  LocalChangeset head;
  std::string json;
};
client::Result<std::vector<ChangesetText>> list_changeset_texts(const LocalStore& store);

// What a reader found a row's text to be without keeping it: its head with
// the changes' JSON text put in at `at`, while the row was at that rowid
// and generation. The changes' text is the caller's, kept alive while the
// knowledge is offered.
struct KnownText {
  std::string db;  // the store's file
  Uuid id;
  int64_t rowid = 0;
  int64_t gen = 0;
  std::string head;
  size_t at = 0;
  std::string_view changes_json;
  // The row's column when it holds the text by its parts: their join, and
  // where the text is cut (none when the row does not say).
  std::string joined;
  TextParts parts;
  // The row's text: head up to `at`, the "changes" member, the rest of head.
  std::string text() const;
  // The same as its four pieces, and where the changes' text starts in it.
  std::array<std::string_view, 4> pieces() const;
  size_t changes_offset() const;
  // That text when made ahead by the holder (else empty): the first
  // list_changeset_texts that builds the row takes it (its bytes keep their
  // place).
  mutable std::string made;
};

// get_changeset, given what the caller holds of the record's changes: their
// JSON text as to_json writes it, and those changes read. A row whose text
// is its head with exactly those changes put in gives them as they are,
// without reading its (possibly very long) changes again; `found`, when
// given, then receives what the row was found to hold (else it is left
// empty).
client::Result<std::optional<LocalChangeset>> get_changeset_knowing(const LocalStore& store, const Uuid& id,
                                                                    std::string_view changes_json,
                                                                    const std::vector<FileChange>& changes,
                                                                    std::optional<KnownText>* found = nullptr);

// A row's text known to the thread for the time this object lives:
// list_changeset_texts builds that row's text from it, without reading the
// row again, while the row is still the one it was found to be (same
// rowid, generation and head). `record` offers the text of the record it
// read to the undo snapshot it takes meanwhile.
class OfferText {
 public:
  explicit OfferText(const KnownText* known);
  ~OfferText();
  OfferText(const OfferText&) = delete;
  OfferText& operator=(const OfferText&) = delete;

 private:
  const KnownText* was_;
};
// Ids that begin with the prefix (ASCII lower-cased; matched with LIKE).
client::Result<std::vector<Uuid>> find_changeset_ids(const LocalStore& store, std::string_view prefix);
// Stores a copy stamped with the current time as updated_at.
client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record);
// The same, given the JSON text of record.changes as json::to_json writes
// it (the caller writes those bytes elsewhere too).
client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record,
                                    std::string_view changes_json);

// A record's stored text made around the JSON of its changes, so that a
// long list of changes is written once, in its place: made from the record
// (its fields before "changes" and the key), the caller appends the
// changes' JSON to text(); finish_record_text (or save_changeset) then puts
// the rest of the record after it.
class RecordText {
 public:
  // Room for `changes_size` bytes of changes.
  RecordText(const LocalChangeset& record, size_t changes_size);
  std::string& text() { return text_; }
  // The changes' JSON, once finished.
  std::string_view changes_json() const { return std::string_view(text_).substr(from_, to_ - from_); }

 private:
  friend void finish_record_text(const LocalChangeset&, RecordText&);
  friend client::Result<void> save_changeset(const LocalStore&, const LocalChangeset&, RecordText&,
                                             const KnownText*);
  std::string text_;
  size_t from_ = 0, to_ = 0;
  std::string stamped_at_;  // once finished
  bool finished_ = false;
};
// Appends the changes' compact JSON array to `out`, as json::write would:
// the elements are written in parts on several threads, and copied into
// place on several threads too (a long text is slow to write, and memory
// new to the process slow to touch, on one thread).
//
// Given the text of earlier changes as this wrote it (`json`, of `changes`,
// both in path order), the changes that are earlier ones take their bytes
// from there, a run of them at a time, rather than being written again: a
// record that changed a few of many changes writes those few. A text that
// does not read as those changes is not taken from.
struct ChangesText {
  const std::vector<FileChange>* changes = nullptr;
  std::string_view json;
};
void append_changes_json(std::string& out, const std::vector<FileChange>& changes,
                         const ChangesText* earlier = nullptr);
// Finishes the text for the record as it is now, stamped now. From then on
// the text is not changed again: changes_json() stays valid while it lives.
void finish_record_text(const LocalChangeset& record, RecordText& text);
// The same as with the changes' text given, the record's text finished in
// place when it was not; the record's fields before its changes must be
// those the text was made from (else the text is made again). A finished
// text whose record has changed since is left as it is, and a text made
// afresh is stored.
// `was`, when given, is what the record's row was found to hold before
// (get_changeset_knowing): a long text is stored by the parts that changed.
client::Result<void> save_changeset(const LocalStore& store, const LocalChangeset& record, RecordText& text,
                                    const KnownText* was = nullptr);
client::Result<void> delete_changeset(const LocalStore& store, const Uuid& id);
// How many times the changeset's row was saved by this client (each save
// counts one more); none without a row.
client::Result<std::optional<int64_t>> changeset_generation(const LocalStore& store, const Uuid& id);
// Every row as (id text, JSON text), unparsed.
client::Result<std::vector<std::pair<std::string, std::string>>> changeset_rows(const LocalStore& store);
// Writes the JSON text alone: the row's head is dropped with the old text
// (by the store's trigger) until fill_changeset_heads makes it again.
client::Result<void> update_changeset_json(const LocalStore& store, std::string_view id, std::string_view json);
// Gives a head to every row without one whose text reads as a record, in
// one write transaction (opening a store does this).
client::Result<void> fill_changeset_heads(const LocalStore& store);

// ---------------------------------------------------------------- from the server

namespace detail {
inline std::optional<std::string> opt_text(const std::optional<std::string>& s) { return s; }
// A text the server leaves out reads as empty: none.
inline std::optional<std::string> opt_text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline std::string state_name(ChangesetState s) { return std::string(changeset_state_text(s)); }
inline std::string state_name(const std::string& s) { return s; }
}  // namespace detail

// A new, unsaved record from the server's record of a changeset. Works on
// any record with the fields id, title, description, topic, namespace_,
// owner, base_seq, version, changes, state, updated_at and after, and an
// optional topic_id.
template <class Info>
LocalChangeset record_from_info(const Info& info) {
  LocalChangeset r;
  r.id = info.id;
  r.title = info.title;
  r.description = info.description;
  if constexpr (requires { info.topic_id; }) {
    if (info.topic_id) r.topic = info.topic_id->to_string();
  }
  if (!r.topic && info.topic) r.topic = *info.topic;
  r.namespace_ = detail::opt_text(info.namespace_);
  r.owner = detail::opt_text(info.owner);
  r.base_seq = info.base_seq;
  if (info.changes) r.changes = *info.changes;
  r.server_version = info.version;
  r.state = detail::state_name(info.state);
  r.updated_at = info.updated_at;
  r.after = info.after;
  return r;
}

template <class Info>
void refresh_from_info(LocalChangeset& record, const Info& info) {
  record = record_from_info(info);
}

// ---------------------------------------------------------------- accessors

// The first 8 characters of the UUID's text.
std::string short_id(const Uuid& id);
inline std::string changeset_short_id(const LocalChangeset& c) { return short_id(c.id); }
// The namespace, or "personal" without one.
std::string namespace_or_personal(const LocalChangeset& c);
// A namespace that is empty or does not start with '~'.
bool in_shared_namespace(const LocalChangeset& c);

// ---------------------------------------------------------------- encoding entries

// meta 'encoding'; no row is 1.
client::Result<uint32_t> stored_encoding(const LocalStore& store);
client::Result<void> set_encoding(const LocalStore& store, uint32_t encoding);
client::Result<std::map<Hash, Hash>> encoding_map(const LocalStore& store);
// Pairs whose ids are equal are left out; an old id already present keeps
// its first new id.
client::Result<void> add_encoding_map(const LocalStore& store, const std::map<Hash, Hash>& map);

}  // namespace trov::local
