#pragma once

// Log records: one change to the server's metadata database in a binary
// form that can be stored and replayed. The bytes are the format byte 1, a
// tag naming the kind, then the kind's fields in their declared order (record
// codec primitives, no names or lengths of their own).
//
// Every kind's fields are listed once, in `visit`, which both the encoder and
// the decoder walk. Byte lists that are not texts are RawBytes, so that they
// are not checked as UTF-8.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::codec {

// A byte list carried as it is (no UTF-8 check).
struct RawBytes {
  Bytes bytes;
  bool operator==(const RawBytes&) const = default;
};

// A changeset's UUID and one of its version numbers.
struct VersionRef {
  Uuid changeset_id{};
  uint32_t version = 0;
  bool operator==(const VersionRef&) const = default;
  template <class V> void visit(V& v) { v(changeset_id), v(version); }
};

// What an attestation is about: a changeset version (byte 0) or a mainline
// revision (byte 1).
struct RevisionTarget {
  uint64_t seq = 0;
  bool operator==(const RevisionTarget&) const = default;
};
using AttestationTarget = std::variant<VersionRef, RevisionTarget>;

struct PackWritten {
  std::string name;
  RawBytes pack;
  RawBytes idx;
  RawBytes sidx;
  uint64_t objects = 0;
  bool operator==(const PackWritten&) const = default;
  template <class V> void visit(V& v) { v(name), v(pack), v(idx), v(sidx), v(objects); }
};

struct VersionAdded {
  std::optional<Uuid> reserved_id;
  Uuid changeset_id{};
  uint32_t version = 0;
  std::optional<uint32_t> parent_version;
  bool force = false;
  uint64_t base_seq = 0;
  std::optional<Uuid> after;
  std::optional<Uuid> topic_id;
  std::string namespace_;  // `namespace`
  std::string title;
  std::string description;
  std::string note;
  bool draft = false;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string created_at;
  Hash content;
  std::optional<Hash> json_hash;
  std::optional<Hash> legacy_hash;
  std::vector<Hash> reserved_ids;
  bool operator==(const VersionAdded&) const = default;
  template <class V> void visit(V& v) {
    v(reserved_id), v(changeset_id), v(version), v(parent_version), v(force), v(base_seq), v(after), v(topic_id),
        v(namespace_), v(title), v(description), v(note), v(draft), v(user_id), v(persona_id), v(created_at),
        v(content), v(json_hash), v(legacy_hash), v(reserved_ids);
  }
};

struct ProjectionSet {
  Uuid changeset_id{};
  uint32_t version = 0;
  uint64_t base_seq = 0;
  Hash content;
  bool conflicted = false;
  std::optional<uint64_t> stale_seq;
  std::vector<Hash> reserved_ids;
  bool operator==(const ProjectionSet&) const = default;
  template <class V> void visit(V& v) {
    v(changeset_id), v(version), v(base_seq), v(content), v(conflicted), v(stale_seq), v(reserved_ids);
  }
};

// Tag 4, or 17 when `details` is not empty.
struct AttestationAdded {
  std::optional<Uuid> reserved_id;
  AttestationTarget target;
  std::string kind;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  bool passed = false;
  std::string note;
  std::optional<std::string> signature;
  std::optional<std::string> key_fingerprint;
  std::string created_at;
  std::string details;  // written last, and only under tag 17
  bool operator==(const AttestationAdded&) const = default;
  template <class V> void visit(V& v) {
    v(reserved_id), v(target), v(kind), v(user_id), v(persona_id), v(passed), v(note), v(signature),
        v(key_fingerprint), v(created_at);
  }
};

// A file reference with a byte list of its own.
struct LandFile {
  FileRef file;
  RawBytes extra;
  bool operator==(const LandFile&) const = default;
  template <class V> void visit(V& v) { v(file), v(extra); }
};

struct LandChange {
  std::string path;
  std::optional<LandFile> old;
  std::optional<LandFile> new_;  // `new`
  bool operator==(const LandChange&) const = default;
  template <class V> void visit(V& v) { v(path), v(old), v(new_); }
};

struct Landed {
  std::optional<Uuid> reserved_id;
  uint64_t seq = 0;
  std::vector<VersionRef> changesets;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::vector<int64_t> numbers;
  std::string first_text;
  std::string second_text;
  std::vector<LandChange> changes;
  RawBytes first_bytes;
  RawBytes second_bytes;
  Hash tree;
  bool operator==(const Landed&) const = default;
  template <class V> void visit(V& v) {
    v(reserved_id), v(seq), v(changesets), v(user_id), v(persona_id), v(numbers), v(first_text), v(second_text),
        v(changes), v(first_bytes), v(second_bytes), v(tree);
  }
};

struct VersionPairEntry {
  Uuid first_id{};
  uint32_t first_version = 0;
  Uuid second_id{};
  uint32_t second_version = 0;
  std::string text;
  bool operator==(const VersionPairEntry&) const = default;
  template <class V> void visit(V& v) { v(first_id), v(first_version), v(second_id), v(second_version), v(text); }
};

struct Reserved6 {
  uint64_t number = 0;
  std::vector<VersionPairEntry> first_list;
  std::vector<VersionPairEntry> second_list;
  bool operator==(const Reserved6&) const = default;
  template <class V> void visit(V& v) { v(number), v(first_list), v(second_list); }
};

struct ChangesetStamp {
  Uuid changeset_id{};
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string at;
  bool operator==(const ChangesetStamp&) const = default;
  template <class V> void visit(V& v) { v(changeset_id), v(user_id), v(persona_id), v(at); }
};

struct Archived {
  ChangesetStamp stamp;
  bool operator==(const Archived&) const = default;
  template <class V> void visit(V& v) { v(stamp); }
};

struct Reserved8 {
  ChangesetStamp stamp;
  bool operator==(const Reserved8&) const = default;
  template <class V> void visit(V& v) { v(stamp); }
};

struct ChangesetEdited {
  Uuid changeset_id{};
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Absent leaves the topic, present-absent clears it, present-present sets it.
  std::optional<std::optional<Uuid>> topic;
  std::optional<std::string> namespace_;  // `namespace`
  std::optional<bool> draft;
  std::optional<bool> queued;
  bool all_versions = false;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string updated_at;
  bool operator==(const ChangesetEdited&) const = default;
  template <class V> void visit(V& v) {
    v(changeset_id), v(title), v(description), v(topic), v(namespace_), v(draft), v(queued), v(all_versions),
        v(user_id), v(persona_id), v(updated_at);
  }
};

struct RefSet {
  std::string name;
  std::string kind;
  std::optional<uint64_t> from;
  std::optional<uint64_t> seq;  // absent deletes the ref
  std::optional<std::string> signature;
  std::optional<std::string> key_fingerprint;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string created_at;
  bool operator==(const RefSet&) const = default;
  template <class V> void visit(V& v) {
    v(name), v(kind), v(from), v(seq), v(signature), v(key_fingerprint), v(user_id), v(persona_id), v(created_at);
  }
};

struct Reserved11Entry {
  std::string text;
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const Reserved11Entry&) const = default;
  template <class V> void visit(V& v) { v(text), v(first), v(second); }
};

struct Reserved11 {
  std::optional<Uuid> reserved_id;
  uint64_t first_number = 0;
  uint64_t second_number = 0;
  uint64_t third_number = 0;
  uint64_t fourth_number = 0;
  std::string first_text;
  std::vector<Uuid> ids;
  std::vector<Reserved11Entry> entries;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string second_text;
  Hash id;
  bool operator==(const Reserved11&) const = default;
  template <class V> void visit(V& v) {
    v(reserved_id), v(first_number), v(second_number), v(third_number), v(fourth_number), v(first_text), v(ids),
        v(entries), v(user_id), v(persona_id), v(second_text), v(id);
  }
};

struct TopicSaved {
  Uuid topic_id{};
  std::string name;
  std::string description;
  bool land_together = false;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string created_at;
  bool operator==(const TopicSaved&) const = default;
  template <class V> void visit(V& v) {
    v(topic_id), v(name), v(description), v(land_together), v(user_id), v(persona_id), v(created_at);
  }
};

struct Reserved13 {
  std::vector<std::string> texts;
  std::vector<Hash> ids;
  bool operator==(const Reserved13&) const = default;
  template <class V> void visit(V& v) { v(texts), v(ids); }
};

struct StackSet {
  std::vector<Uuid> changesets;
  std::string stack;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string updated_at;
  bool operator==(const StackSet&) const = default;
  template <class V> void visit(V& v) { v(changesets), v(stack), v(user_id), v(persona_id), v(updated_at); }
};

struct TopicAfterSet {
  Uuid topic_id{};
  std::vector<Uuid> after;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string created_at;
  bool operator==(const TopicAfterSet&) const = default;
  template <class V> void visit(V& v) { v(topic_id), v(after), v(user_id), v(persona_id), v(created_at); }
};

struct TopicAttestEntry {
  Uuid changeset_id{};
  uint32_t version = 0;
  std::optional<std::string> signature;
  std::optional<std::string> key_fingerprint;
  bool operator==(const TopicAttestEntry&) const = default;
  template <class V> void visit(V& v) { v(changeset_id), v(version), v(signature), v(key_fingerprint); }
};

// Tag 16, or 18 when `details` is not empty.
struct TopicAttested {
  std::optional<Uuid> reserved_id;
  Uuid topic_id{};
  std::string kind;
  bool passed = false;
  std::string note;
  std::vector<TopicAttestEntry> entries;
  int64_t user_id = 0;
  int64_t persona_id = 0;
  std::string created_at;
  std::string details;  // written last, and only under tag 18
  bool operator==(const TopicAttested&) const = default;
  template <class V> void visit(V& v) {
    v(reserved_id), v(topic_id), v(kind), v(passed), v(note), v(entries), v(user_id), v(persona_id), v(created_at);
  }
};

// The alternatives in tag order: alternative i has tag i + 1 (17 and 18 are
// the detailed forms of AttestationAdded and TopicAttested).
using LogRecord = std::variant<PackWritten, VersionAdded, ProjectionSet, AttestationAdded, Landed, Reserved6, Archived,
                               Reserved8, ChangesetEdited, RefSet, Reserved11, TopicSaved, Reserved13, StackSet,
                               TopicAfterSet, TopicAttested>;

// The tag the record is encoded under.
uint8_t log_record_tag(const LogRecord& record);

Bytes encode_log_record(const LogRecord& record);

// Corrupt "log record: <detail>" on failure.
CoreResult<LogRecord> decode_log_record(BytesView bytes);

}  // namespace trov::codec
