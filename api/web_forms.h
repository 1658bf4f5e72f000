#pragma once

// The web UI's query and form records: one per page that reads its URL
// query and one per form it posts. Kept apart from the API's records of the
// same names (api/queries.h).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace trov::json {
struct RecordDesc;
}

namespace trov::api::web {

// Read by GET "/-/login".
struct LoginQuery {
  std::optional<std::string> next;  // the page to return to after signing in
  bool operator==(const LoginQuery&) const = default;
};

// Read by POST "/-/login".
struct LoginForm {
  std::string name;  // user name
  std::string password;  // password
  std::optional<std::string> next;  // the page to return to
  bool operator==(const LoginForm&) const = default;
};

// Read by GET "/-/setup" (first-run setup of a server).
struct SetupQuery {
  std::optional<std::string> code;  // the setup code that `trov serve` printed
  bool operator==(const SetupQuery&) const = default;
};

// Read by POST "/-/setup".
struct SetupForm {
  std::string code;  // the setup code
  std::string name;  // the admin's user name
  std::string password;  // the admin's new password
  std::string confirm;  // the password again
  bool operator==(const SetupForm&) const = default;
};

// Read by POST "/-/act-as" (an admin acting as another user).
struct ActAsForm {
  std::string csrf;  // form token
  std::string user;  // the user to act as
  std::string next;  // the page to return to
  bool operator==(const ActAsForm&) const = default;
};

// Read by POST "/-/act-as/stop".
struct StopActingForm {
  std::string csrf;  // form token
  std::string next;  // the page to return to
  bool operator==(const StopActingForm&) const = default;
};

// Read by POST "/-/logout".
struct CsrfForm {
  std::string csrf;  // form token
  bool operator==(const CsrfForm&) const = default;
};

// Read by GET "/-/cli-login".
struct CodeQuery {
  std::string code;  // the code the command line shows
  bool operator==(const CodeQuery&) const = default;
};

// Read by POST "/-/cli-login".
struct Decision {
  std::string csrf;  // form token
  std::string code;  // the code the command line shows
  std::string decision;  // the page's two buttons send "approve" or "deny"
  bool operator==(const Decision&) const = default;
};

// Read by POST "/-/account/password".
struct PasswordChange {
  std::string csrf;  // form token
  std::string current;  // the current password
  std::string password;  // the new password
  std::string confirm;  // the new password again
  bool operator==(const PasswordChange&) const = default;
};

// Read by POST "/-/account/tokens".
struct NewToken {
  std::string csrf;  // form token
  std::string label;  // the new token's label
  bool operator==(const NewToken&) const = default;
};

// Read by POST "/-/account/tokens/{id}/revoke".
struct CsrfOnly {
  std::string csrf;  // form token
  bool operator==(const CsrfOnly&) const = default;
};

// Read by POST "/-/admin/users".
struct NewUser {
  std::string csrf;  // form token
  std::string name;  // the new user's name
  std::string email;  // e-mail address
  std::optional<std::string> admin;  // tick box: the new user is a server admin
  bool operator==(const NewUser&) const = default;
};

// Read by POST "/-/admin/users/{name}/{action}" (an admin action on one user,
// named by the path).
struct UserActionForm {
  std::string csrf;  // form token
  std::optional<std::string> password;  // a new password, for the action that sets one
  std::optional<std::string> confirm;  // the new password again
  bool operator==(const UserActionForm&) const = default;
};

// Read from the query by the same POST "/-/admin/users/{name}/{action}".
struct TokenQuery {
  std::optional<int64_t> token;  // id of the token the action concerns
  bool operator==(const TokenQuery&) const = default;
};

// Read by GET "/", "/projects", "/projects/{project}/settings",
// "/projects/{project}/topics/{topic}", "/projects/{project}/tasks/{number}",
// "/-/account", "/-/admin/users" and "/-/admin/users/{name}".
struct DoneQuery {
  std::optional<std::string> done;  // key of the notice to show, put into the address by the redirect that follows a handled form
  bool operator==(const DoneQuery&) const = default;
};

// Read by POST "/projects".
struct NewProject {
  std::string csrf;  // form token
  std::string name;  // project name
  std::string description;  // project description
  bool operator==(const NewProject&) const = default;
};

// Read by GET "/projects/{project}/files" and GET
// "/projects/{project}/files/{*path}" (files of a mainline revision).
struct SeqQuery {
  std::optional<uint64_t> seq;  // the mainline revision
  std::optional<std::string> hl;  // highlight setting passed to the file view
  std::optional<std::string> q;  // search text
  std::optional<std::string> paths;  // paths filter
  bool operator==(const SeqQuery&) const = default;
};

// Read by GET "/projects/{project}/changesets/{id}/{version}" and GET
// "/projects/{project}/history/{seq}".
struct FileQuery {
  std::optional<std::string> file;  // a file to show
  bool operator==(const FileQuery&) const = default;
};

// Read by POST "/projects/{project}/changesets/{id}".
struct ChangesetAction {
  std::string csrf;  // form token
  std::string action;  // what to do; among the values the page sends are "land" and "signoff"
  std::string note;  // optional note, sent with "signoff"
  std::optional<uint32_t> version;  // the changeset version the action concerns
  bool operator==(const ChangesetAction&) const = default;
};

// Read by POST "/projects/{project}/topics/{topic}" (a check recorded on a
// topic).
struct TopicCheckForm {
  std::string csrf;  // form token
  std::string kind;  // the check's kind
  std::string verdict;  // the check's outcome
  std::string title;  // a short title
  std::string details;  // details
  std::string versions;  // the changeset versions checked, in one value
  bool operator==(const TopicCheckForm&) const = default;
};

// Read by GET "/projects/{project}/history".
struct HistoryParams {
  std::string q;  // search text
  std::string who;  // user filter
  std::string path;  // path filter
  std::string from;  // lower bound
  std::string to;  // upper bound
  std::optional<uint32_t> page;  // page of results
  bool operator==(const HistoryParams&) const = default;
};

// Read by POST "/projects/{project}/settings/general".
struct GeneralForm {
  std::string csrf;  // form token
  std::string description;  // project description
  bool operator==(const GeneralForm&) const = default;
};

// Read by POST "/projects/{project}/settings/members".
struct MemberForm {
  std::string csrf;  // form token
  std::string user;  // the member's user name
  std::string role;  // the role to give
  bool operator==(const MemberForm&) const = default;
};

// Read by POST "/projects/{project}/settings/rules" (the project's landing
// rules).
struct RulesForm {
  std::string csrf;  // form token
  std::string required;  // attestation kinds required to land
  std::string approvals;  // approvals required
  std::string protected_refs;  // protected references
  std::optional<std::string> signed_;  // tick box: attestations must be signed
  std::optional<std::string> shared_to_land;  // tick box: a changeset must be shared to land
  std::string ready_namespace;  // the project's ready-namespace rule
  std::optional<std::string> public_;  // tick box: the project is public
  bool operator==(const RulesForm&) const = default;
};

// Read by GET "/projects/{project}/settings/reset" (the page that plans a
// reset of the mainline).
struct ResetQuery {
  std::string to;  // the revision to go back to, as typed
  bool operator==(const ResetQuery&) const = default;
};

// Read by POST "/projects/{project}/settings/reset".
struct ResetForm {
  std::string csrf;  // form token
  uint64_t to = 0;  // the revision to go back to, as planned (hidden field)
  uint64_t expect_tip = 0;  // the tip the plan was made on (hidden field)
  std::string reason;  // why
  std::string confirm;  // the confirmation the person typed
  bool operator==(const ResetForm&) const = default;
};

// Read by GET "/projects/{project}/settings/unland" (the page that plans
// undoing lands).
struct UnlandQuery {
  std::string lands;  // the lands to undo, in one value
  bool operator==(const UnlandQuery&) const = default;
};

// Read by POST "/projects/{project}/settings/unland".
struct UnlandForm {
  std::string csrf;  // form token
  std::string lands;  // the lands to undo, as planned (hidden field)
  uint64_t expect_tip = 0;  // the tip the plan was made on
  std::string reason;  // why
  std::string confirm;  // the confirmation the person typed
  bool operator==(const UnlandForm&) const = default;
};

// Read by GET "/projects/{project}/tasks" (the task list); the list's
// remembered filter is stored as such a query text and read back through the
// same record.
struct TaskParams {
  std::optional<std::string> state;  // which tasks by state
  std::optional<std::string> type;  // task kind filter
  std::optional<std::string> tag;  // tag filter
  std::optional<std::string> q;  // search text
  std::optional<std::string> mine;  // tick box "Claimed by me", sent as "1"
  std::optional<std::string> f;  // the page's filter form sends "1"
  std::optional<std::string> clear;  // control of the remembered filter
  std::optional<std::string> view;  // control of the remembered filter
  std::optional<std::string> done;  // notice key, as in `DoneQuery`
  bool operator==(const TaskParams&) const = default;
};

// Read by GET "/projects/{project}/tasks/new".
struct NewParams {
  std::string parent;  // the task the new one is a subtask of
  bool operator==(const NewParams&) const = default;
};

// Read by POST "/projects/{project}/tasks" (a new task) and POST
// "/projects/{project}/tasks/{number}/edit" (changes to a task).
struct TaskForm {
  std::string csrf;  // form token
  std::string title;  // title
  std::string description;  // description
  std::string writeup;  // writeup
  std::string kind;  // task kind
  std::optional<uint8_t> priority;  // priority
  std::optional<std::string> visibility;  // visibility
  std::optional<std::string> draft;  // tick box: start as a draft
  std::string parent;  // parent task
  std::string parent_was;  // the parent shown when the form was made (hidden field)
  std::string assignee;  // who the task is for
  std::string assignee_was;  // the assignee shown when the form was made (hidden field)
  std::string tags;  // tags, in one value
  bool operator==(const TaskForm&) const = default;
};

// Read by POST "/projects/{project}/tasks/{number}" (one action on a task).
struct ActionForm {
  std::string csrf;  // form token
  std::string action;  // which action
  std::string state;  // new state
  std::string note;  // a note
  std::optional<uint8_t> priority;  // new priority
  std::string changeset;  // a changeset to link or unlink
  std::optional<std::string> completes;  // tick box "Landing it completes this task"
  bool operator==(const ActionForm&) const = default;
};

// Read by GET "/projects/{project}/changesets/{id}/inspect" and GET
// "/projects/{project}/changesets/{id}/inspect/{tab}".
struct InspectQuery {
  std::optional<uint32_t> v;  // the changeset version
  std::optional<std::string> change;  // a change to show
  std::optional<std::string> object;  // an object to show
  bool operator==(const InspectQuery&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<LoginQuery>);
const json::RecordDesc& json_record(std::type_identity<LoginForm>);
const json::RecordDesc& json_record(std::type_identity<SetupQuery>);
const json::RecordDesc& json_record(std::type_identity<SetupForm>);
const json::RecordDesc& json_record(std::type_identity<ActAsForm>);
const json::RecordDesc& json_record(std::type_identity<StopActingForm>);
const json::RecordDesc& json_record(std::type_identity<CsrfForm>);
const json::RecordDesc& json_record(std::type_identity<CodeQuery>);
const json::RecordDesc& json_record(std::type_identity<Decision>);
const json::RecordDesc& json_record(std::type_identity<PasswordChange>);
const json::RecordDesc& json_record(std::type_identity<NewToken>);
const json::RecordDesc& json_record(std::type_identity<CsrfOnly>);
const json::RecordDesc& json_record(std::type_identity<NewUser>);
const json::RecordDesc& json_record(std::type_identity<UserActionForm>);
const json::RecordDesc& json_record(std::type_identity<TokenQuery>);
const json::RecordDesc& json_record(std::type_identity<DoneQuery>);
const json::RecordDesc& json_record(std::type_identity<NewProject>);
const json::RecordDesc& json_record(std::type_identity<SeqQuery>);
const json::RecordDesc& json_record(std::type_identity<FileQuery>);
const json::RecordDesc& json_record(std::type_identity<ChangesetAction>);
const json::RecordDesc& json_record(std::type_identity<TopicCheckForm>);
const json::RecordDesc& json_record(std::type_identity<HistoryParams>);
const json::RecordDesc& json_record(std::type_identity<GeneralForm>);
const json::RecordDesc& json_record(std::type_identity<MemberForm>);
const json::RecordDesc& json_record(std::type_identity<RulesForm>);
const json::RecordDesc& json_record(std::type_identity<ResetQuery>);
const json::RecordDesc& json_record(std::type_identity<ResetForm>);
const json::RecordDesc& json_record(std::type_identity<UnlandQuery>);
const json::RecordDesc& json_record(std::type_identity<UnlandForm>);
const json::RecordDesc& json_record(std::type_identity<TaskParams>);
const json::RecordDesc& json_record(std::type_identity<NewParams>);
const json::RecordDesc& json_record(std::type_identity<TaskForm>);
const json::RecordDesc& json_record(std::type_identity<ActionForm>);
const json::RecordDesc& json_record(std::type_identity<InspectQuery>);

}  // namespace trov::api::web

namespace trov::api::web::pages {

// Read by GET "/projects/{project}" (the project page) and GET
// "/projects/{project}/changesets" (the changeset list); the list's remembered
// filter is stored as such a query text and read back through the same record.
struct ListQuery {
  std::optional<std::string> q;  // search text
  std::optional<std::string> owner;  // owner filter
  std::optional<std::string> ns;  // namespace filter
  std::optional<std::string> status;  // status filter
  std::optional<std::string> topic;  // topic filter
  std::optional<std::string> scope;  // scope filter
  std::optional<std::string> sort;  // ordering
  std::optional<std::string> f;  // the page's filter form sends "1"
  std::optional<std::string> clear;  // control of the remembered filter
  std::optional<std::string> view;  // control of the remembered filter
  std::optional<std::string> once;  // control of the remembered filter
  std::optional<std::string> state;  // which list (for example "inflight")
  std::optional<uint32_t> page;  // page of results
  std::optional<std::string> done;  // notice key, as in `DoneQuery`
  std::optional<std::string> against;  // a topic to check the listed changesets against
  std::optional<std::string> fit;  // filter by how a changeset fits on that topic
  bool operator==(const ListQuery&) const = default;
};

// Read by POST "/projects/{project}/views" (saving or deleting a named filter
// of the changeset list).
struct ViewForm {
  std::string csrf;  // form token
  std::string action;  // the pages send "save" or "delete"
  std::string name;  // the filter's name
  std::string query;  // the filter's query text, sent with "save"
  std::string back;  // the page to return to, sent with "delete"
  bool operator==(const ViewForm&) const = default;
};

// Read by GET "/projects/{project}/changesets/{id}/tree" and GET
// "/projects/{project}/changesets/{id}/tree/{*path}" (files of a changeset).
struct TreeQuery {
  std::optional<uint32_t> v;  // the changeset version
  std::optional<std::string> hl;  // highlight setting passed to the file view
  std::optional<std::string> q;  // search text
  std::optional<std::string> paths;  // paths filter
  bool operator==(const TreeQuery&) const = default;
};

// Read by GET "/projects/{project}/changesets/{id}" (the changeset page).
struct VersionQuery {
  std::optional<std::string> done;  // notice key, as in `DoneQuery`
  std::optional<uint32_t> v;  // the version to show
  std::optional<uint32_t> from;  // older version to compare
  std::optional<uint32_t> to;  // newer version to compare
  std::optional<std::string> file;  // a file to show
  bool operator==(const VersionQuery&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ListQuery>);
const json::RecordDesc& json_record(std::type_identity<ViewForm>);
const json::RecordDesc& json_record(std::type_identity<TreeQuery>);
const json::RecordDesc& json_record(std::type_identity<VersionQuery>);

}  // namespace trov::api::web::pages

namespace trov::api::web::tasks {

// Read by POST "/projects/{project}/tasks/views" (saving or deleting a named
// filter of the task list); its fields, kinds and meanings are those of
// `pages::ViewForm`.
struct ViewForm {
  std::string csrf;  // form token
  std::string action;  // the pages send "save" or "delete"
  std::string name;  // the filter's name
  std::string query;  // the filter's query text, sent with "save"
  std::string back;  // the page to return to, sent with "delete"
  bool operator==(const ViewForm&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ViewForm>);

}  // namespace trov::api::web::tasks

namespace trov::api::web::avatar {

// Read by GET "/-/avatar/{name}".
struct VersionQuery {
  std::optional<std::string> v;  // version marker of the picture's address
  bool operator==(const VersionQuery&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<VersionQuery>);

}  // namespace trov::api::web::avatar
