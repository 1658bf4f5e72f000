#pragma once

// The query records of the JSON API and of the git advertisement: one per
// route that reads its URL query (read with server::http::query_params).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// Read by POST "/api/v1/images" (upload of a picture; the picture is the
// body).
struct UploadQuery {
  std::string alt;  // alternative text for the uploaded picture
  bool operator==(const UploadQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/tree" (listing of a mainline tree).
struct TreeQuery {
  std::optional<uint64_t> seq;  // the mainline revision whose tree is listed
  std::optional<std::string> view;  // comma-separated paths that limit the listing
  bool operator==(const TreeQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/diff" (difference between two
// mainline revisions).
struct DiffQuery {
  uint64_t from = 0;  // older revision
  std::optional<uint64_t> to;  // newer revision
  std::optional<std::string> view;  // comma-separated paths that limit the difference
  bool operator==(const DiffQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/log" (mainline history).
struct LogQuery {
  std::optional<std::string> path;  // only revisions that touched this path or anything under it
  std::optional<uint64_t> seq;  // the mainline revision at which the listing starts
  std::optional<uint64_t> limit;  // how many entries
  std::optional<std::string> q;  // search text
  std::optional<std::string> who;  // only what this user landed or owns
  std::optional<std::string> since;  // only what landed at or after this time
  std::optional<std::string> until;  // only what landed before this time
  std::optional<uint64_t> page;  // page of results, `limit` entries per page
  bool operator==(const LogQuery&) const = default;
};

// Read by PUT "/api/v1/projects/{project}/import/git/bundle/{id}" (one part of
// a resumable git bundle upload; the part's bytes are the body).
struct PartQuery {
  uint64_t at = 0;  // byte offset in the bundle at which this part's bytes belong
  bool operator==(const PartQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/blame".
struct BlameQuery {
  std::string path;  // the file to annotate
  std::optional<uint64_t> seq;  // the mainline revision whose file is annotated
  bool operator==(const BlameQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/changesets" (the changeset listing).
struct ListQuery {
  std::optional<std::string> state;  // which changesets by state
  std::optional<std::string> topic;  // only changesets of this topic
  std::optional<bool> mine;  // only the caller's changesets
  std::optional<bool> changes;  // include each changeset's file changes
  std::optional<std::string> ids;  // only the changesets this value names
  std::optional<uint64_t> limit;  // how many per page
  std::optional<uint64_t> page;  // page of results
  std::optional<std::string> fields;  // comma-separated field names to include in each entry
  bool operator==(const ListQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/changesets/{id}".
struct ShowQuery {
  std::optional<uint32_t> version;  // the changeset version to show
  bool operator==(const ShowQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/changesets/{id}/interdiff".
struct InterdiffQuery {
  uint32_t from = 0;  // older version of the changeset
  uint32_t to = 0;  // newer version
  bool operator==(const InterdiffQuery&) const = default;
};

// Read by POST "/api/v1/import" (import of a project export; the export is the
// body).
struct ImportQuery {
  std::optional<std::string> name;  // the project's name on this server; not given means its name in the export
  std::string map;  // how people in the export map to user names on this server
  bool create_users = false;  // make accounts for people in the export who have none here
  bool replace = false;  // replace an existing project of that name
  bool operator==(const ImportQuery&) const = default;
};

// Read by GET "/api/v1/images" (the caller's uploaded pictures).
struct ImagesQuery {
  std::optional<uint64_t> limit;  // how many to list
  bool operator==(const ImagesQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/changesets/{id}/check".
struct CheckQuery {
  std::optional<std::string> ref;  // a named mainline reference to check the changeset against
  bool operator==(const CheckQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/events" and by GET
// "/api/v1/projects/{project}/events/stream" (the event stream).
struct EventsQuery {
  std::optional<int64_t> after;  // only events with a larger id
  std::optional<int64_t> limit;  // how many events
  bool operator==(const EventsQuery&) const = default;
};

// Read by GET "/api/v1/projects/{project}/tasks".
struct TaskQuery {
  std::optional<std::string> state;  // which tasks by state
  std::optional<std::string> type;  // only tasks of this kind
  std::optional<std::string> q;  // search text
  std::optional<std::string> claimed;  // claim filter
  std::optional<std::string> parent;  // only subtasks of this task
  std::optional<std::string> subtasks;  // whether subtasks are listed
  std::optional<std::string> tag;  // tag filter
  bool operator==(const TaskQuery&) const = default;
};

// Read by GET "/git/{repo}/info/refs" (git smart HTTP).
struct InfoRefsQuery {
  std::optional<std::string> service;  // the git service asked for
  bool operator==(const InfoRefsQuery&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<UploadQuery>);
const json::RecordDesc& json_record(std::type_identity<TreeQuery>);
const json::RecordDesc& json_record(std::type_identity<DiffQuery>);
const json::RecordDesc& json_record(std::type_identity<LogQuery>);
const json::RecordDesc& json_record(std::type_identity<PartQuery>);
const json::RecordDesc& json_record(std::type_identity<BlameQuery>);
const json::RecordDesc& json_record(std::type_identity<ListQuery>);
const json::RecordDesc& json_record(std::type_identity<ShowQuery>);
const json::RecordDesc& json_record(std::type_identity<InterdiffQuery>);
const json::RecordDesc& json_record(std::type_identity<ImportQuery>);
const json::RecordDesc& json_record(std::type_identity<ImagesQuery>);
const json::RecordDesc& json_record(std::type_identity<CheckQuery>);
const json::RecordDesc& json_record(std::type_identity<EventsQuery>);
const json::RecordDesc& json_record(std::type_identity<TaskQuery>);
const json::RecordDesc& json_record(std::type_identity<InfoRefsQuery>);

}  // namespace trov::api
