/*
 * Builds the tables that pair the members of the task request bodies with their JSON keys. Each
 * json_record overload takes an empty std::type_identity tag, so a caller picks a table by type
 * and needs no body object. Each table is a function-local static: the first call builds it, later
 * calls return a reference to the same object, and C++ makes that first build thread-safe.
 */
#include "api/task_bodies.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// A missing title is not filled in: it is the one entry without Default.
const RecordDesc& json_record(std::type_identity<NewTask>) {
  static const RecordDesc d = record("NewTask", {
      field<&NewTask::title>("title"),
      field<&NewTask::description>("description", Default),
      field<&NewTask::writeup>("writeup", Default),
      field<&NewTask::kind>("kind", Default),
      field<&NewTask::priority>("priority", Default),
      field<&NewTask::visibility>("visibility", Default),
      field<&NewTask::draft>("draft", Default),
      field<&NewTask::parent>("parent", Default),
      field<&NewTask::assignee>("assignee", Default),
      field<&NewTask::tags>("tags", Default, OmitEmpty),
  });
  return d;
}

// An unset parent already means no change, so removing the parent needs its own flag, no_parent.
// In the same way tags is an optional list with OmitNone, because an empty list that was given
// differs from none, while add_tags and remove_tags have nothing to say when empty.
const RecordDesc& json_record(std::type_identity<TaskChange>) {
  static const RecordDesc d = record("TaskChange", {
      field<&TaskChange::title>("title", Default),
      field<&TaskChange::description>("description", Default),
      field<&TaskChange::writeup>("writeup", Default),
      field<&TaskChange::kind>("kind", Default),
      field<&TaskChange::priority>("priority", Default),
      field<&TaskChange::visibility>("visibility", Default),
      field<&TaskChange::state>("state", Default),
      field<&TaskChange::note>("note", Default),
      field<&TaskChange::parent>("parent", Default),
      field<&TaskChange::no_parent>("no_parent", Default),
      field<&TaskChange::assignee>("assignee", Default),
      field<&TaskChange::tags>("tags", Default, OmitNone),
      field<&TaskChange::add_tags>("add_tags", Default, OmitEmpty),
      field<&TaskChange::remove_tags>("remove_tags", Default, OmitEmpty),
  });
  return d;
}

// An empty body is a valid claim that leaves both filters unset.
const RecordDesc& json_record(std::type_identity<ClaimTask>) {
  static const RecordDesc d = record("ClaimTask", {
      field<&ClaimTask::kind>("kind", Default),
      field<&ClaimTask::parent>("parent", Default),
  });
  return d;
}

// A body without completes reads as false.
const RecordDesc& json_record(std::type_identity<LinkTask>) {
  static const RecordDesc d = record("LinkTask", {
      field<&LinkTask::completes>("completes", Default),
  });
  return d;
}

}  // namespace trov::api
