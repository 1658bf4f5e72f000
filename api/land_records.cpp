/*
 * Ties the members of the two mainline-rewinding answers to their JSON keys, one descriptor per
 * struct. Generic JSON code picks a descriptor by overload on a std::type_identity tag, so no
 * record has to be built to find it. The refs_moved lists hold pairs, and the codec in
 * api/pair_codec.h gives those their array form.
 */
#include "api/land_records.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// Only seq carries Default here, while UnlandResult also puts it on lists such as refs_moved, so
// the two field lists can't be merged as they stand.
const RecordDesc& json_record(std::type_identity<ResetResult>) {
  static const RecordDesc d = record("ResetResult", {
      field<&ResetResult::target>("target"),
      field<&ResetResult::tip>("tip"),
      field<&ResetResult::seq>("seq", Default),
      field<&ResetResult::tree>("tree"),
      field<&ResetResult::abandoned>("abandoned"),
      field<&ResetResult::changesets>("changesets"),
      field<&ResetResult::refs_moved>("refs_moved"),
      field<&ResetResult::tags>("tags"),
      field<&ResetResult::tasks_reopened>("tasks_reopened"),
      field<&ResetResult::files_changed>("files_changed"),
      field<&ResetResult::in_flight>("in_flight"),
      field<&ResetResult::newly_conflicted>("newly_conflicted"),
  });
  // The static is built on the first call and lives until the program ends, so callers may keep
  // the reference.
  return d;
}

const RecordDesc& json_record(std::type_identity<UnlandResult>) {
  static const RecordDesc d = record("UnlandResult", {
      field<&UnlandResult::tip>("tip"),
      field<&UnlandResult::seq>("seq", Default),
      field<&UnlandResult::tree>("tree"),
      field<&UnlandResult::lands>("lands"),
      field<&UnlandResult::reset_to>("reset_to", Default),
      field<&UnlandResult::changesets>("changesets"),
      field<&UnlandResult::refs_moved>("refs_moved", Default),
      field<&UnlandResult::tasks_reopened>("tasks_reopened", Default),
      field<&UnlandResult::files_changed>("files_changed"),
      field<&UnlandResult::in_flight>("in_flight"),
      field<&UnlandResult::newly_conflicted>("newly_conflicted", Default),
  });
  return d;
}

}  // namespace trov::api
