/*
 * Describes the answers to submitting, comparing and checking a changeset. `SubmitResult` embeds a
 * whole `ChangesetInfo`, so its JSON follows the table in api/changeset.cpp.
 */
#include "api/changeset_records.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// `missing` lists content hashes here, while the key of the same name in `ReadyInfo` lists
// strings, so the two cannot share a reader.
const RecordDesc& json_record(std::type_identity<SubmitResult>) {
  static const RecordDesc d = record("SubmitResult", {
      field<&SubmitResult::changeset>("changeset"),
      field<&SubmitResult::missing>("missing", Default),
  });
  return d;
}

// `from` and `to` are 32-bit changeset versions; `from_base` and `to_base` are 64-bit sequence
// numbers.
const RecordDesc& json_record(std::type_identity<Interdiff>) {
  static const RecordDesc d = record("Interdiff", {
      field<&Interdiff::id>("id"),
      field<&Interdiff::from>("from"),
      field<&Interdiff::to>("to"),
      field<&Interdiff::from_base>("from_base"),
      field<&Interdiff::to_base>("to_base"),
      field<&Interdiff::changes>("changes"),
  });
  return d;
}

// `your_parent` is optional like `SubmitChangeset::parent_version`, so a submit without a parent
// can be reported as such.
const RecordDesc& json_record(std::type_identity<DivergedInfo>) {
  static const RecordDesc d = record("DivergedInfo", {
      field<&DivergedInfo::server_version>("server_version"),
      field<&DivergedInfo::your_parent>("your_parent", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ReadyInfo>) {
  static const RecordDesc d = record("ReadyInfo", {
      field<&ReadyInfo::id>("id"),
      field<&ReadyInfo::version>("version"),
      field<&ReadyInfo::ready>("ready"),
      field<&ReadyInfo::missing>("missing"),
      field<&ReadyInfo::queued>("queued"),
      field<&ReadyInfo::draft>("draft", Default),
  });
  return d;
}

}  // namespace trov::api
