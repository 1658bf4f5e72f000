/*
 * Describes the parameters of the API's queries with the same record descriptors that JSON bodies
 * use. Each overload maps parameter names to struct members and hands back one shared descriptor.
 * Default marks nearly all the fields; those without it are the parameters a query can't do
 * without, such as the start of a diff. A new parameter needs a member in its struct and a line
 * here.
 */
#include "api/queries.h"

#include "core/json_record.h"

namespace trov::api {

using namespace trov::json;

const RecordDesc& json_record(std::type_identity<UploadQuery>) {
  static const RecordDesc d = record("UploadQuery", {
      field<&UploadQuery::alt>("alt", Default),
  });
  return d;
}

// Both fields carry Default, so a query with no parameters at all fits this record.
const RecordDesc& json_record(std::type_identity<TreeQuery>) {
  static const RecordDesc d = record("TreeQuery", {
      field<&TreeQuery::seq>("seq", Default),
      field<&TreeQuery::view>("view", Default),
  });
  return d;
}

// from stands without Default, while to and view have it: a diff must name its start but may leave
// its end open.
const RecordDesc& json_record(std::type_identity<DiffQuery>) {
  static const RecordDesc d = record("DiffQuery", {
      field<&DiffQuery::from>("from"),
      field<&DiffQuery::to>("to", Default),
      field<&DiffQuery::view>("view", Default),
  });
  return d;
}

// All eight fields carry Default, path among them, so a log can be asked for without naming a
// file. Compare BlameQuery, where path has no Default.
const RecordDesc& json_record(std::type_identity<LogQuery>) {
  static const RecordDesc d = record("LogQuery", {
      field<&LogQuery::path>("path", Default),
      field<&LogQuery::seq>("seq", Default),
      field<&LogQuery::limit>("limit", Default),
      field<&LogQuery::q>("q", Default),
      field<&LogQuery::who>("who", Default),
      field<&LogQuery::since>("since", Default),
      field<&LogQuery::until>("until", Default),
      field<&LogQuery::page>("page", Default),
  });
  return d;
}

// at has no Default, so this record has no form without it.
const RecordDesc& json_record(std::type_identity<PartQuery>) {
  static const RecordDesc d = record("PartQuery", {
      field<&PartQuery::at>("at"),
  });
  return d;
}

// path is needed because blame works on the lines of one file; seq may be left out.
const RecordDesc& json_record(std::type_identity<BlameQuery>) {
  static const RecordDesc d = record("BlameQuery", {
      field<&BlameQuery::path>("path"),
      field<&BlameQuery::seq>("seq", Default),
  });
  return d;
}

// Every filter is independent in this list: nothing here ties ids to state or page to limit. Rules
// on combining them have to be kept by the code that uses the record.
const RecordDesc& json_record(std::type_identity<ListQuery>) {
  static const RecordDesc d = record("ListQuery", {
      field<&ListQuery::state>("state", Default),
      field<&ListQuery::topic>("topic", Default),
      field<&ListQuery::mine>("mine", Default),
      field<&ListQuery::changes>("changes", Default),
      field<&ListQuery::ids>("ids", Default),
      field<&ListQuery::limit>("limit", Default),
      field<&ListQuery::page>("page", Default),
      field<&ListQuery::fields>("fields", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ShowQuery>) {
  static const RecordDesc d = record("ShowQuery", {
      field<&ShowQuery::version>("version", Default),
  });
  return d;
}

// Unlike DiffQuery, neither end carries Default, so from and to must both be named.
const RecordDesc& json_record(std::type_identity<InterdiffQuery>) {
  static const RecordDesc d = record("InterdiffQuery", {
      field<&InterdiffQuery::from>("from"),
      field<&InterdiffQuery::to>("to"),
  });
  return d;
}

// All four fields carry Default, including name, so code that needs a name has to check for it
// itself.
const RecordDesc& json_record(std::type_identity<ImportQuery>) {
  static const RecordDesc d = record("ImportQuery", {
      field<&ImportQuery::name>("name", Default),
      field<&ImportQuery::map>("map", Default),
      field<&ImportQuery::create_users>("create_users", Default),
      field<&ImportQuery::replace>("replace", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ImagesQuery>) {
  static const RecordDesc d = record("ImagesQuery", {
      field<&ImagesQuery::limit>("limit", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<CheckQuery>) {
  static const RecordDesc d = record("CheckQuery", {
      field<&CheckQuery::ref>("ref", Default),
  });
  return d;
}

// after and limit both carry Default, so a first request can go without a position.
const RecordDesc& json_record(std::type_identity<EventsQuery>) {
  static const RecordDesc d = record("EventsQuery", {
      field<&EventsQuery::after>("after", Default),
      field<&EventsQuery::limit>("limit", Default),
  });
  return d;
}

// The key type is a plain string, so it may match a word used elsewhere in the API without any
// clash.
const RecordDesc& json_record(std::type_identity<TaskQuery>) {
  static const RecordDesc d = record("TaskQuery", {
      field<&TaskQuery::state>("state", Default),
      field<&TaskQuery::type>("type", Default),
      field<&TaskQuery::q>("q", Default),
      field<&TaskQuery::claimed>("claimed", Default),
      field<&TaskQuery::parent>("parent", Default),
      field<&TaskQuery::subtasks>("subtasks", Default),
      field<&TaskQuery::tag>("tag", Default),
  });
  return d;
}

// service is the parameter git clients send when they ask for info/refs over HTTP, so its spelling
// is fixed by git and not by this API.
const RecordDesc& json_record(std::type_identity<InfoRefsQuery>) {
  static const RecordDesc d = record("InfoRefsQuery", {
      field<&InfoRefsQuery::service>("service", Default),
  });
  return d;
}

}  // namespace trov::api
