/*
 * Builds the tables that pair the members of the task records with their JSON keys, one table for
 * each record type. The largest, for TaskInfo, carries lists of the smaller records, whose tables
 * stand beside it and are likewise picked by the std::type_identity tag. An entry marked Default
 * may be missing from the input; the others must be there. Each table is a static built on the
 * first call and shared by later ones, so callers hold a reference and never own it.
 */
#include "api/tasks.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// With just the five keys that lack Default, a subtask reads as unclaimed, unassigned, untagged
// and with 0 of 0 subtasks done.
const RecordDesc& json_record(std::type_identity<SubtaskInfo>) {
  static const RecordDesc d = record("SubtaskInfo", {
      field<&SubtaskInfo::number>("number"),
      field<&SubtaskInfo::title>("title"),
      field<&SubtaskInfo::kind>("kind"),
      field<&SubtaskInfo::state>("state"),
      field<&SubtaskInfo::priority>("priority"),
      field<&SubtaskInfo::claimed_by>("claimed_by", Default),
      field<&SubtaskInfo::assignee>("assignee", Default),
      field<&SubtaskInfo::tags>("tags", Default),
      field<&SubtaskInfo::subtasks_total>("subtasks_total", Default),
      field<&SubtaskInfo::subtasks_done>("subtasks_done", Default),
  });
  return d;
}

// landed_seq may be missing, which leaves it unset and so distinct from a landing at 0. completes
// has to be given here, whereas the LinkTask body lets it fall back to false.
const RecordDesc& json_record(std::type_identity<TaskChangeset>) {
  static const RecordDesc d = record("TaskChangeset", {
      field<&TaskChangeset::id>("id"),
      field<&TaskChangeset::title>("title"),
      field<&TaskChangeset::state>("state"),
      field<&TaskChangeset::completes>("completes"),
      field<&TaskChangeset::landed_seq>("landed_seq", Default),
  });
  return d;
}

// All three keys are needed; a note has no optional part.
const RecordDesc& json_record(std::type_identity<TaskNote>) {
  static const RecordDesc d = record("TaskNote", {
      field<&TaskNote::author>("author"),
      field<&TaskNote::body>("body"),
      field<&TaskNote::created_at>("created_at"),
  });
  return d;
}

// Entries of subtasks are SubtaskInfo, which holds counts but no list of its own, so a task nests
// its subtasks one level deep. The Default entries are the optional members, the lists, the two
// counts and the two long texts; a task without them still reads.
const RecordDesc& json_record(std::type_identity<TaskInfo>) {
  static const RecordDesc d = record("TaskInfo", {
      field<&TaskInfo::number>("number"),
      field<&TaskInfo::kind>("kind"),
      field<&TaskInfo::title>("title"),
      field<&TaskInfo::description>("description", Default),
      field<&TaskInfo::writeup>("writeup", Default),
      field<&TaskInfo::state>("state"),
      field<&TaskInfo::priority>("priority"),
      field<&TaskInfo::visibility>("visibility"),
      field<&TaskInfo::author>("author"),
      field<&TaskInfo::claimed_by>("claimed_by", Default),
      field<&TaskInfo::claimed_at>("claimed_at", Default),
      field<&TaskInfo::assignee>("assignee", Default),
      field<&TaskInfo::parent>("parent", Default),
      field<&TaskInfo::subtasks>("subtasks", Default),
      field<&TaskInfo::subtasks_total>("subtasks_total", Default),
      field<&TaskInfo::subtasks_done>("subtasks_done", Default),
      field<&TaskInfo::completed_seq>("completed_seq", Default),
      field<&TaskInfo::created_at>("created_at"),
      field<&TaskInfo::updated_at>("updated_at"),
      field<&TaskInfo::closed_at>("closed_at", Default),
      field<&TaskInfo::changesets>("changesets", Default),
      field<&TaskInfo::notes>("notes", Default),
      field<&TaskInfo::tags>("tags", Default),
  });
  return d;
}

// The other side of the link that TaskChangeset describes: completes appears in both, so a change
// to its key or meaning concerns both tables.
const RecordDesc& json_record(std::type_identity<ChangesetTask>) {
  static const RecordDesc d = record("ChangesetTask", {
      field<&ChangesetTask::number>("number"),
      field<&ChangesetTask::title>("title"),
      field<&ChangesetTask::kind>("kind"),
      field<&ChangesetTask::state>("state"),
      field<&ChangesetTask::priority>("priority"),
      field<&ChangesetTask::visibility>("visibility"),
      field<&ChangesetTask::completes>("completes"),
  });
  return d;
}

// A count of 0 must still be written out, since open and total have no Default.
const RecordDesc& json_record(std::type_identity<TaskTag>) {
  static const RecordDesc d = record("TaskTag", {
      field<&TaskTag::tag>("tag"),
      field<&TaskTag::open>("open"),
      field<&TaskTag::total>("total"),
  });
  return d;
}

}  // namespace trov::api
