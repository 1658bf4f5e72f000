/*
 * Describes the JSON form of the mainline tip, log entries, blame lines, refs and hash pairs. Each
 * overload returns a descriptor that lives as long as the program and binds keys to struct
 * members. Default and OmitEmpty are set per field, so the shape of an answer is decided here and
 * not in the structs.
 */
#include "api/mainline.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<Tip>) {
  static const RecordDesc d = record("Tip", {
      field<&Tip::seq>("seq"),
      field<&Tip::tree>("tree"),
      field<&Tip::created_at>("created_at"),
  });
  return d;
}

// The last four fields carry OmitEmpty, but user, persona and git carry Default alone. Three of
// the four are optional numbers, while unlands is a list, because one entry can name several
// revisions.
const RecordDesc& json_record(std::type_identity<LogEntry>) {
  static const RecordDesc d = record("LogEntry", {
      field<&LogEntry::seq>("seq"),
      field<&LogEntry::tree>("tree"),
      field<&LogEntry::created_at>("created_at"),
      field<&LogEntry::user>("user", Default),
      field<&LogEntry::persona>("persona", Default),
      field<&LogEntry::changesets>("changesets"),
      field<&LogEntry::files_changed>("files_changed"),
      field<&LogEntry::git>("git", Default),
      field<&LogEntry::abandoned_by>("abandoned_by", Default, OmitEmpty),
      field<&LogEntry::reset_to>("reset_to", Default, OmitEmpty),
      field<&LogEntry::unlanded_by>("unlanded_by", Default, OmitEmpty),
      field<&LogEntry::unlands>("unlands", Default, OmitEmpty),
  });
  return d;
}

// changeset is text and changeset_id a Uuid, and they are separate optionals, so one can be set
// without the other.
const RecordDesc& json_record(std::type_identity<BlameLine>) {
  static const RecordDesc d = record("BlameLine", {
      field<&BlameLine::line>("line"),
      field<&BlameLine::seq>("seq"),
      field<&BlameLine::user>("user", Default),
      field<&BlameLine::changeset>("changeset", Default),
      field<&BlameLine::changeset_id>("changeset_id", Default, OmitEmpty),
      field<&BlameLine::text>("text"),
  });
  return d;
}

// signed_tree is held apart from tree, so a reader can compare the two hashes.
const RecordDesc& json_record(std::type_identity<RefInfo>) {
  static const RecordDesc d = record("RefInfo", {
      field<&RefInfo::name>("name"),
      field<&RefInfo::kind>("kind"),
      field<&RefInfo::seq>("seq"),
      field<&RefInfo::tree>("tree"),
      field<&RefInfo::user>("user"),
      field<&RefInfo::created_at>("created_at"),
      field<&RefInfo::signature>("signature", Default),
      field<&RefInfo::signed_by>("signed_by", Default),
      field<&RefInfo::signed_tree>("signed_tree", Default, OmitEmpty),
  });
  return d;
}

// The value is a list of hash pairs, each a two-element array, as in {"map": [[a, b], [c, d]]}.
// Order and repeated first hashes survive, which an object keyed by hash would not ensure.
const RecordDesc& json_record(std::type_identity<EncodingMap>) {
  static const RecordDesc d = record("EncodingMap", {
      field<&EncodingMap::map>("map"),
  });
  return d;
}

}  // namespace trov::api
