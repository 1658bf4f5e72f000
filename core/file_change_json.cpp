/*
 * Describes three record types to the JSON layer, one field table each, and turns single records
 * into text. A table is built on the first call and kept in a function-local static, so the
 * reference handed out stays valid and later calls reuse it. The order of fields in a table is the
 * order of members in the text.
 */
#include "core/file_change_json.h"

#include "core/json_record.h"

namespace trov {

using namespace json;

const RecordDesc& json_record(std::type_identity<FileRef>) {
  static const RecordDesc d = record("FileRef", {
      field<&FileRef::blob>("blob"),
      field<&FileRef::exec>("exec", Default, OmitFalse),
      field<&FileRef::link>("link", Default, OmitFalse),
      field<&FileRef::graph>("graph", Default, OmitNone),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<FileChange>) {
  // The C++ member is new_ because new is a keyword; the JSON name stays plain.
  static const RecordDesc d = record("FileChange", {
      field<&FileChange::path>("path"),
      field<&FileChange::old>("old", Optional),
      field<&FileChange::new_>("new", Optional),
      field<&FileChange::renamed_from>("renamed_from", Default, OmitNone),
      field<&FileChange::ops>("ops", Default, OmitEmpty),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<Conflict>) {
  static const RecordDesc d = record("Conflict", {
      field<&Conflict::path>("path"),
      field<&Conflict::reason>("reason"),
      field<&Conflict::theirs>("theirs", Default, OmitEmpty),
  });
  return d;
}

std::string file_ref_json(const FileRef& r) { return to_json(r); }
std::string file_change_json(const FileChange& c) { return to_json(c); }
std::string conflict_json(const Conflict& c) { return to_json(c); }

}  // namespace trov
