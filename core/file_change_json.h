#pragma once

// The JSON forms of FileRef, FileChange and Conflict (members in this order):
//   FileRef     {"blob":..., "exec":true only when set, "link":true only when
//               set, "graph":... only when present}
//   FileChange  {"path":..., "old":FileRef or null, "new":FileRef or null,
//               "renamed_from":... only when present, "ops":[...] only when
//               not empty}
//   Conflict    {"path":..., "reason":..., "theirs":[...] only when not empty}
// Readers take the object form with omitted members as their empty values
// (only path, blob and reason are required), or the positional array form
// ("struct FileChange with 5 elements"). Ids are 64 lower-case hex digits.
//
// The tables make the three types usable as fields of other records and with
// json::from_str / json::to_json (core/json_record.h).

#include <string>
#include <type_traits>

#include "core/file_change.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov {

const json::RecordDesc& json_record(std::type_identity<FileRef>);
const json::RecordDesc& json_record(std::type_identity<FileChange>);
const json::RecordDesc& json_record(std::type_identity<Conflict>);

// Compact JSON text of one record.
std::string file_ref_json(const FileRef& r);
std::string file_change_json(const FileChange& c);
std::string conflict_json(const Conflict& c);

}  // namespace trov
