/*
 * Builds the tables that pair the web UI's query and form records with the key names used in URLs
 * and posted forms, using the same record machinery as the JSON bodies. Key strings must match the
 * names the pages send, so renaming one means changing the page too. Entries with Default may be
 * missing; where a record has a csrf entry, it never has Default. Several record names occur in
 * more than one nested namespace, and the std::type_identity tag keeps them apart because the
 * types differ. Each table is a static built on its first call.
 */
#include "api/web_forms.h"

#include "core/json_record.h"

namespace trov::api::web {

using namespace trov::json;

// next is an optional string, so a missing key stays distinct from an empty one.
const RecordDesc& json_record(std::type_identity<LoginQuery>) {
  static const RecordDesc d = record("LoginQuery", {
      field<&LoginQuery::next>("next", Default),
  });
  return d;
}

// Signing in needs name and password; next merely carries on what LoginQuery read.
const RecordDesc& json_record(std::type_identity<LoginForm>) {
  static const RecordDesc d = record("LoginForm", {
      field<&LoginForm::name>("name"),
      field<&LoginForm::password>("password"),
      field<&LoginForm::next>("next", Default),
  });
  return d;
}

// The page can be opened without a code, while SetupForm, which does the work, cannot be sent
// without one.
const RecordDesc& json_record(std::type_identity<SetupQuery>) {
  static const RecordDesc d = record("SetupQuery", {
      field<&SetupQuery::code>("code", Default),
  });
  return d;
}

// The table asks for both password and confirm but does not compare them; that is left to the code
// that reads the record.
const RecordDesc& json_record(std::type_identity<SetupForm>) {
  static const RecordDesc d = record("SetupForm", {
      field<&SetupForm::code>("code"),
      field<&SetupForm::name>("name"),
      field<&SetupForm::password>("password"),
      field<&SetupForm::confirm>("confirm"),
  });
  return d;
}

// next is a plain string here, so a missing key reads as empty and not as unset, unlike in
// LoginForm.
const RecordDesc& json_record(std::type_identity<ActAsForm>) {
  static const RecordDesc d = record("ActAsForm", {
      field<&ActAsForm::csrf>("csrf"),
      field<&ActAsForm::user>("user"),
      field<&ActAsForm::next>("next", Default),
  });
  return d;
}

// Names no user, as stopping needs none; next behaves as in ActAsForm.
const RecordDesc& json_record(std::type_identity<StopActingForm>) {
  static const RecordDesc d = record("StopActingForm", {
      field<&StopActingForm::csrf>("csrf"),
      field<&StopActingForm::next>("next", Default),
  });
  return d;
}

// Same shape as CsrfOnly, yet a separate type with its own table, so one form can gain a field
// without touching the other.
const RecordDesc& json_record(std::type_identity<CsrfForm>) {
  static const RecordDesc d = record("CsrfForm", {
      field<&CsrfForm::csrf>("csrf"),
  });
  return d;
}

// A missing code reads as an empty string, so the page can be opened bare; Decision then requires
// the code.
const RecordDesc& json_record(std::type_identity<CodeQuery>) {
  static const RecordDesc d = record("CodeQuery", {
      field<&CodeQuery::code>("code", Default),
  });
  return d;
}

// decision is read as plain text, so the table lets through values other than "approve" and
// "deny", and the reader must handle them.
const RecordDesc& json_record(std::type_identity<Decision>) {
  static const RecordDesc d = record("Decision", {
      field<&Decision::csrf>("csrf"),
      field<&Decision::code>("code"),
      field<&Decision::decision>("decision"),
  });
  return d;
}

// current and password are separate keys: the old password comes under current, the new one under
// password and again under confirm.
const RecordDesc& json_record(std::type_identity<PasswordChange>) {
  static const RecordDesc d = record("PasswordChange", {
      field<&PasswordChange::csrf>("csrf"),
      field<&PasswordChange::current>("current"),
      field<&PasswordChange::password>("password"),
      field<&PasswordChange::confirm>("confirm"),
  });
  return d;
}

// The label has to be present, but the table sets no rule for its content, so an empty one still
// counts as given.
const RecordDesc& json_record(std::type_identity<NewToken>) {
  static const RecordDesc d = record("NewToken", {
      field<&NewToken::csrf>("csrf"),
      field<&NewToken::label>("label"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<CsrfOnly>) {
  static const RecordDesc d = record("CsrfOnly", {
      field<&CsrfOnly::csrf>("csrf"),
  });
  return d;
}

// admin is a tick box. Browsers leave an unticked box out of the post altogether, so absence is
// the "off" value: the entry needs Default, and the member is an optional string that is tested
// for presence.
const RecordDesc& json_record(std::type_identity<NewUser>) {
  static const RecordDesc d = record("NewUser", {
      field<&NewUser::csrf>("csrf"),
      field<&NewUser::name>("name"),
      field<&NewUser::email>("email", Default),
      field<&NewUser::admin>("admin", Default),
  });
  return d;
}

// One form serves several actions, and just the one that sets a password sends these two keys.
// Requiring them would turn the other actions away.
const RecordDesc& json_record(std::type_identity<UserActionForm>) {
  static const RecordDesc d = record("UserActionForm", {
      field<&UserActionForm::csrf>("csrf"),
      field<&UserActionForm::password>("password", Default),
      field<&UserActionForm::confirm>("confirm", Default),
  });
  return d;
}

// Comes from the URL of the same POST whose body fills UserActionForm, so one request fills two
// records. Unset means that no token was named, which differs from id 0.
const RecordDesc& json_record(std::type_identity<TokenQuery>) {
  static const RecordDesc d = record("TokenQuery", {
      field<&TokenQuery::token>("token", Default),
  });
  return d;
}

// Shared by many pages, so a change to this key reaches each of them and the redirects that write
// it.
const RecordDesc& json_record(std::type_identity<DoneQuery>) {
  static const RecordDesc d = record("DoneQuery", {
      field<&DoneQuery::done>("done", Default),
  });
  return d;
}

// A missing description reads as empty, the same as one left blank.
const RecordDesc& json_record(std::type_identity<NewProject>) {
  static const RecordDesc d = record("NewProject", {
      field<&NewProject::csrf>("csrf"),
      field<&NewProject::name>("name"),
      field<&NewProject::description>("description", Default),
  });
  return d;
}

// seq is optional, so an address without it is distinct from one that asks for revision 0.
const RecordDesc& json_record(std::type_identity<SeqQuery>) {
  static const RecordDesc d = record("SeqQuery", {
      field<&SeqQuery::seq>("seq", Default),
      field<&SeqQuery::hl>("hl", Default),
      field<&SeqQuery::q>("q", Default),
      field<&SeqQuery::paths>("paths", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<FileQuery>) {
  static const RecordDesc d = record("FileQuery", {
      field<&FileQuery::file>("file", Default),
  });
  return d;
}

// action decides which of the other keys matter, so note and version may be missing. An unset
// version stays distinct from version 0.
const RecordDesc& json_record(std::type_identity<ChangesetAction>) {
  static const RecordDesc d = record("ChangesetAction", {
      field<&ChangesetAction::csrf>("csrf"),
      field<&ChangesetAction::action>("action"),
      field<&ChangesetAction::note>("note", Default),
      field<&ChangesetAction::version>("version", Default),
  });
  return d;
}

// versions packs all the checked versions into one string that must be split after reading. It has
// no Default, so a check cannot arrive without saying what it covered.
const RecordDesc& json_record(std::type_identity<TopicCheckForm>) {
  static const RecordDesc d = record("TopicCheckForm", {
      field<&TopicCheckForm::csrf>("csrf"),
      field<&TopicCheckForm::kind>("kind"),
      field<&TopicCheckForm::verdict>("verdict"),
      field<&TopicCheckForm::title>("title", Default),
      field<&TopicCheckForm::details>("details", Default),
      field<&TopicCheckForm::versions>("versions"),
  });
  return d;
}

// The text filters are plain strings, so "?q=" and an address without q both read as empty. page
// is an optional number and does tell a missing key from a given one. from and to are text and
// still have to be parsed.
const RecordDesc& json_record(std::type_identity<HistoryParams>) {
  static const RecordDesc d = record("HistoryParams", {
      field<&HistoryParams::q>("q", Default),
      field<&HistoryParams::who>("who", Default),
      field<&HistoryParams::path>("path", Default),
      field<&HistoryParams::from>("from", Default),
      field<&HistoryParams::to>("to", Default),
      field<&HistoryParams::page>("page", Default),
  });
  return d;
}

// A missing description and a cleared one both read as empty, so the form has to send the current
// text along even when it is unchanged.
const RecordDesc& json_record(std::type_identity<GeneralForm>) {
  static const RecordDesc d = record("GeneralForm", {
      field<&GeneralForm::csrf>("csrf"),
      field<&GeneralForm::description>("description", Default),
  });
  return d;
}

// All three keys are needed; role is plain text, so the table does not limit it to known roles.
const RecordDesc& json_record(std::type_identity<MemberForm>) {
  static const RecordDesc d = record("MemberForm", {
      field<&MemberForm::csrf>("csrf"),
      field<&MemberForm::user>("user"),
      field<&MemberForm::role>("role"),
  });
  return d;
}

// signed and public are C++ keywords, hence the trailing underscore on the members; the keys keep
// the bare words. The tick boxes signed, shared_to_land and public are optional strings, since an
// unticked box is not sent. A post without the public key therefore reads as "not public", not as
// "leave as it is".
const RecordDesc& json_record(std::type_identity<RulesForm>) {
  static const RecordDesc d = record("RulesForm", {
      field<&RulesForm::csrf>("csrf"),
      field<&RulesForm::required>("required", Default),
      field<&RulesForm::approvals>("approvals", Default),
      field<&RulesForm::protected_refs>("protected_refs", Default),
      field<&RulesForm::signed_>("signed", Default),
      field<&RulesForm::shared_to_land>("shared_to_land", Default),
      field<&RulesForm::ready_namespace>("ready_namespace", Default),
      field<&RulesForm::public_>("public", Default),
  });
  return d;
}

// to is text here because a person types it; ResetForm takes it as a number once the plan is made.
const RecordDesc& json_record(std::type_identity<ResetQuery>) {
  static const RecordDesc d = record("ResetQuery", {
      field<&ResetQuery::to>("to"),
  });
  return d;
}

// expect_tip ties the post to the plan: a plan made at tip 41 sends 41, so a mainline that has
// since moved to 42 can be noticed. Neither number has Default, so a missing one is not taken for
// revision 0. reason and confirm may be missing, which reads as empty text.
const RecordDesc& json_record(std::type_identity<ResetForm>) {
  static const RecordDesc d = record("ResetForm", {
      field<&ResetForm::csrf>("csrf"),
      field<&ResetForm::to>("to"),
      field<&ResetForm::expect_tip>("expect_tip"),
      field<&ResetForm::reason>("reason", Default),
      field<&ResetForm::confirm>("confirm", Default),
  });
  return d;
}

// Has no Default, as there is nothing to plan without the lands.
const RecordDesc& json_record(std::type_identity<UnlandQuery>) {
  static const RecordDesc d = record("UnlandQuery", {
      field<&UnlandQuery::lands>("lands"),
  });
  return d;
}

// Works like ResetForm, with expect_tip as the guard, but lands stays one string from page to post
// and is parsed each time.
const RecordDesc& json_record(std::type_identity<UnlandForm>) {
  static const RecordDesc d = record("UnlandForm", {
      field<&UnlandForm::csrf>("csrf"),
      field<&UnlandForm::lands>("lands"),
      field<&UnlandForm::expect_tip>("expect_tip"),
      field<&UnlandForm::reason>("reason", Default),
      field<&UnlandForm::confirm>("confirm", Default),
  });
  return d;
}

// Stored filters are texts in these keys, so renaming a key would drop that part from filters
// already saved. f tells a submitted form from a plain visit: with "Claimed by me" unticked the
// form sends f as "1" and no mine, which would otherwise look like an address without filters.
const RecordDesc& json_record(std::type_identity<TaskParams>) {
  static const RecordDesc d = record("TaskParams", {
      field<&TaskParams::state>("state", Default),
      field<&TaskParams::type>("type", Default),
      field<&TaskParams::tag>("tag", Default),
      field<&TaskParams::q>("q", Default),
      field<&TaskParams::mine>("mine", Default),
      field<&TaskParams::f>("f", Default),
      field<&TaskParams::clear>("clear", Default),
      field<&TaskParams::view>("view", Default),
      field<&TaskParams::done>("done", Default),
  });
  return d;
}

// Without a parent the string is empty, which stands for a task that is no subtask.
const RecordDesc& json_record(std::type_identity<NewParams>) {
  static const RecordDesc d = record("NewParams", {
      field<&NewParams::parent>("parent", Default),
  });
  return d;
}

// Serves both the new-task form and the edit form. parent_was and assignee_was hold what the form
// showed when it was made, so an edit can be told from an untouched field: parent "" with
// parent_was "7" means the parent was cleared, while "7" in both means it was left alone. Both
// have Default, so a post without them still reads.
const RecordDesc& json_record(std::type_identity<TaskForm>) {
  static const RecordDesc d = record("TaskForm", {
      field<&TaskForm::csrf>("csrf"),
      field<&TaskForm::title>("title"),
      field<&TaskForm::description>("description", Default),
      field<&TaskForm::writeup>("writeup", Default),
      field<&TaskForm::kind>("kind", Default),
      field<&TaskForm::priority>("priority", Default),
      field<&TaskForm::visibility>("visibility", Default),
      field<&TaskForm::draft>("draft", Default),
      field<&TaskForm::parent>("parent", Default),
      field<&TaskForm::parent_was>("parent_was", Default),
      field<&TaskForm::assignee>("assignee", Default),
      field<&TaskForm::assignee_was>("assignee_was", Default),
      field<&TaskForm::tags>("tags", Default),
  });
  return d;
}

// One table covers every action on the task page, so only csrf and action are required, and the
// reader must check that the keys its action needs were sent. An unset priority differs from
// priority 0.
const RecordDesc& json_record(std::type_identity<ActionForm>) {
  static const RecordDesc d = record("ActionForm", {
      field<&ActionForm::csrf>("csrf"),
      field<&ActionForm::action>("action"),
      field<&ActionForm::state>("state", Default),
      field<&ActionForm::note>("note", Default),
      field<&ActionForm::priority>("priority", Default),
      field<&ActionForm::changeset>("changeset", Default),
      field<&ActionForm::completes>("completes", Default),
  });
  return d;
}

// v is an optional number, so no version given is distinct from version 0.
const RecordDesc& json_record(std::type_identity<InspectQuery>) {
  static const RecordDesc d = record("InspectQuery", {
      field<&InspectQuery::v>("v", Default),
      field<&InspectQuery::change>("change", Default),
      field<&InspectQuery::object>("object", Default),
  });
  return d;
}

}  // namespace trov::api::web

namespace trov::api::web::pages {

using namespace trov::json;

// As with TaskParams, remembered filters are stored as query text in these keys and must stay
// readable under the same names. All entries have Default, so a bare address is valid and leaves
// each member unset.
const RecordDesc& json_record(std::type_identity<ListQuery>) {
  static const RecordDesc d = record("ListQuery", {
      field<&ListQuery::q>("q", Default),
      field<&ListQuery::owner>("owner", Default),
      field<&ListQuery::ns>("ns", Default),
      field<&ListQuery::status>("status", Default),
      field<&ListQuery::topic>("topic", Default),
      field<&ListQuery::scope>("scope", Default),
      field<&ListQuery::sort>("sort", Default),
      field<&ListQuery::f>("f", Default),
      field<&ListQuery::clear>("clear", Default),
      field<&ListQuery::view>("view", Default),
      field<&ListQuery::once>("once", Default),
      field<&ListQuery::state>("state", Default),
      field<&ListQuery::page>("page", Default),
      field<&ListQuery::done>("done", Default),
      field<&ListQuery::against>("against", Default),
      field<&ListQuery::fit>("fit", Default),
  });
  return d;
}

// query and back may be missing because "save" sends the first and "delete" the second.
const RecordDesc& json_record(std::type_identity<ViewForm>) {
  static const RecordDesc d = record("ViewForm", {
      field<&ViewForm::csrf>("csrf"),
      field<&ViewForm::action>("action"),
      field<&ViewForm::name>("name", Default),
      field<&ViewForm::query>("query", Default),
      field<&ViewForm::back>("back", Default),
  });
  return d;
}

// Matches SeqQuery apart from its first key: files of a changeset are picked by version v, files
// of the mainline by seq.
const RecordDesc& json_record(std::type_identity<TreeQuery>) {
  static const RecordDesc d = record("TreeQuery", {
      field<&TreeQuery::v>("v", Default),
      field<&TreeQuery::hl>("hl", Default),
      field<&TreeQuery::q>("q", Default),
      field<&TreeQuery::paths>("paths", Default),
  });
  return d;
}

// from and to are version numbers here, not the text bounds they are in HistoryParams. Each is
// optional on its own, so the reader must cope with just one of them being given.
const RecordDesc& json_record(std::type_identity<VersionQuery>) {
  static const RecordDesc d = record("VersionQuery", {
      field<&VersionQuery::done>("done", Default),
      field<&VersionQuery::v>("v", Default),
      field<&VersionQuery::from>("from", Default),
      field<&VersionQuery::to>("to", Default),
      field<&VersionQuery::file>("file", Default),
  });
  return d;
}

}  // namespace trov::api::web::pages

namespace trov::api::web::tasks {

using namespace trov::json;

// ViewForm here means the type in this namespace, not the one in pages. The two tables are
// separate, so a key added to one must be added to the other to keep the forms alike.
const RecordDesc& json_record(std::type_identity<ViewForm>) {
  static const RecordDesc d = record("ViewForm", {
      field<&ViewForm::csrf>("csrf"),
      field<&ViewForm::action>("action"),
      field<&ViewForm::name>("name", Default),
      field<&ViewForm::query>("query", Default),
      field<&ViewForm::back>("back", Default),
  });
  return d;
}

}  // namespace trov::api::web::tasks

namespace trov::api::web::avatar {

using namespace trov::json;

// v is text here, whereas the VersionQuery in pages reads it as a number; the shared name does not
// make the two interchangeable.
const RecordDesc& json_record(std::type_identity<VersionQuery>) {
  static const RecordDesc d = record("VersionQuery", {
      field<&VersionQuery::v>("v", Default),
  });
  return d;
}

}  // namespace trov::api::web::avatar
