/*
 * Gives the worktree commands' report structs their JSON key tables. The overloads are spread over
 * three namespaces, each beside the reports it describes, and std::type_identity picks among them.
 * Each table is a function-local static, built at the first call and shared by later ones.
 */
#include "lib/api/reports.h"

#include "api/mainline.h"
#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::status {

using namespace json;

// The strings are what a reader of the --json output sees, so changing one changes the output;
// renaming a C++ member only changes the member pointer.
const RecordDesc& json_record(std::type_identity<ResolveOption>) {
  static const RecordDesc d = record("ResolveOption", {
      field<&ResolveOption::action>("action"),
      field<&ResolveOption::command>("command"),
      field<&ResolveOption::does>("does"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ConflictedChangeset>) {
  static const RecordDesc d = record("ConflictedChangeset", {
      field<&ConflictedChangeset::id>("id"),
      field<&ConflictedChangeset::title>("title"),
      field<&ConflictedChangeset::kind>("kind"),
      field<&ConflictedChangeset::files>("files"),
      field<&ConflictedChangeset::unresolved>("unresolved"),
      field<&ConflictedChangeset::server_version>("server_version"),
      field<&ConflictedChangeset::dependents>("dependents"),
      field<&ConflictedChangeset::options>("options"),
  });
  return d;
}

}  // namespace trov::status

namespace trov::api {

using namespace json;

// The record's name is PushedChangeset, the alias from reports.h, although the struct is
// PushedVersion. The text is independent of the type, so renaming the struct leaves it as it is.
const RecordDesc& json_record(std::type_identity<PushedVersion>) {
  static const RecordDesc d = record("PushedChangeset", {
      field<&PushedVersion::id>("id"),
      field<&PushedVersion::title>("title"),
      field<&PushedVersion::version>("version"),
      field<&PushedVersion::state>("state"),
  });
  return d;
}

// returned_from is the only field with flags, Default and OmitNone together. The order of the
// lines does not decide the order of the output: conflicted stands last here but sorts ahead of
// the other keys.
const RecordDesc& json_record(std::type_identity<SyncReport>) {
  static const RecordDesc d = record("SyncReport", {
      field<&SyncReport::offline>("offline"),
      field<&SyncReport::pushed>("pushed"),
      field<&SyncReport::diverged>("diverged"),
      field<&SyncReport::landed>("landed"),
      field<&SyncReport::from_seq>("from_seq"),
      field<&SyncReport::to_seq>("to_seq"),
      field<&SyncReport::returned_from>("returned_from", Default, OmitNone),
      field<&SyncReport::files_updated>("files_updated"),
      field<&SyncReport::conflicts>("conflicts"),
      field<&SyncReport::needs_resolving>("needs_resolving"),
      field<&SyncReport::notes>("notes"),
      field<&SyncReport::in_flight>("in_flight"),
      field<&SyncReport::conflicting_with_applied>("conflicting_with_applied"),
      field<&SyncReport::ready_clean_on_applied>("ready_clean_on_applied"),
      field<&SyncReport::purged_objects>("purged_objects"),
      field<&SyncReport::conflicted>("conflicted"),
  });
  return d;
}

}  // namespace trov::api

namespace trov::go_to {

using namespace json;

// from_seq, seq and tip_seq are easy to mix up, and the compiler cannot tell whether a key string
// fits its member pointer, so a swapped pair would still build.
const RecordDesc& json_record(std::type_identity<GotoReport>) {
  static const RecordDesc d = record("GotoReport", {
      field<&GotoReport::project>("project"),
      field<&GotoReport::from_seq>("from_seq"),
      field<&GotoReport::seq>("seq"),
      field<&GotoReport::tip_seq>("tip_seq"),
      field<&GotoReport::entry>("entry"),
      field<&GotoReport::set_aside>("set_aside"),
      field<&GotoReport::files_written>("files_written"),
      field<&GotoReport::conflicts>("conflicts"),
  });
  return d;
}

// Named GotoApplyReport after the alias in reports.h, as with PushedChangeset above. The keys seq,
// files_written and conflicts are shared with GotoReport.
const RecordDesc& json_record(std::type_identity<ToggleReport>) {
  static const RecordDesc d = record("GotoApplyReport", {
      field<&ToggleReport::seq>("seq"),
      field<&ToggleReport::id>("id"),
      field<&ToggleReport::title>("title"),
      field<&ToggleReport::also>("also"),
      field<&ToggleReport::out>("out"),
      field<&ToggleReport::files_written>("files_written"),
      field<&ToggleReport::conflicts>("conflicts"),
  });
  return d;
}

}  // namespace trov::go_to
