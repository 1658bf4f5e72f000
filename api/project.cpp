/*
 * Describes project records for the JSON layer and reads two of the server's answers by hand. The
 * writer goes through the CreateProject descriptor, but the two readers look up single keys in a
 * parsed value and use no descriptor. They return nullopt on a value of the wrong kind, and treat
 * null like an absent key where a field is optional.
 */
#include "api/project.h"

#include "core/json_record.h"

namespace trov::api {

// moving is the one field here that carries OmitNone.
const json::RecordDesc& json_record(std::type_identity<ProjectInfo>) {
  static const json::RecordDesc d = json::record("ProjectInfo", {
      json::field<&ProjectInfo::name>("name"),
      json::field<&ProjectInfo::description>("description"),
      json::field<&ProjectInfo::created_at>("created_at"),
      json::field<&ProjectInfo::tip>("tip"),
      json::field<&ProjectInfo::role>("role"),
      json::field<&ProjectInfo::rules>("rules"),
      json::field<&ProjectInfo::moving>("moving", json::Default, json::OmitNone),
  });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<CreateProject>) {
  static const json::RecordDesc d = json::record("CreateProject", {
      json::field<&CreateProject::name>("name"),
      json::field<&CreateProject::description>("description", json::Default),
  });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<GraftStatus>) {
  static const json::RecordDesc d = json::record("GraftStatus", {
      json::field<&GraftStatus::head_seq>("head_seq"),
      json::field<&GraftStatus::head_commit>("head_commit"),
      json::field<&GraftStatus::imported>("imported"),
      json::field<&GraftStatus::last_commit>("last_commit", json::Default),
      json::field<&GraftStatus::done>("done"),
  });
  return d;
}

const json::RecordDesc& json_record(std::type_identity<ImportStatus>) {
  static const json::RecordDesc d = json::record("ImportStatus", {
      json::field<&ImportStatus::seq>("seq"),
      json::field<&ImportStatus::last_commit>("last_commit", json::Default),
      json::field<&ImportStatus::imported>("imported"),
      json::field<&ImportStatus::graft>("graft", json::Default, json::OmitNone),
  });
  return d;
}

json::Value serialize_create_project(const CreateProject& p) { return json::to_value(p); }

// Takes only name and tip from the answer. The other members keep their initial values, so role is
// Role::Read whatever the server sent; callers must not base decisions on it.
std::optional<ProjectInfo> read_project_info(const json::Value& v) {
  const json::Value* name = v.find("name");
  if (!name || !name->as_string()) return std::nullopt;
  ProjectInfo p;
  p.name = *name->as_string();
  // An absent or null tip leaves 0. {"name": "demo", "tip": 5} gives 5, while a tip of "5" is text
  // and fails the whole read.
  if (const json::Value* tip = v.find("tip"); tip && !tip->is_null()) {
    if (!tip->as_u64()) return std::nullopt;
    p.tip = *tip->as_u64();
  }
  return p;
}

std::optional<ImportStatus> read_import_status(const json::Value& v) {
  // An empty object passes and yields a status with both members unset, so a caller can't take a
  // returned value as proof that an import has begun.
  if (!v.is_object()) return std::nullopt;
  ImportStatus s;
  if (const json::Value* c = v.find("last_commit"); c && !c->is_null()) {
    if (!c->as_string()) return std::nullopt;
    s.last_commit = *c->as_string();
  }
  if (const json::Value* g = v.find("graft"); g && !g->is_null()) {
    GraftStatus gs;
    const json::Value* head = g->find("head_seq");
    const json::Value* imported = g->find("imported");
    const json::Value* done = g->find("done");
    // A graft that is present must have all three fields with the right kinds. One bad field
    // rejects the whole status, including a last_commit already read, so no half-filled graft gets
    // out. The checks also guard the dereferences below.
    if (!head || !head->as_u64() || !imported || !imported->as_u64() || !done || !done->as_bool())
      return std::nullopt;
    gs.head_seq = *head->as_u64();
    gs.imported = *imported->as_u64();
    gs.done = *done->as_bool();
    // Assigned only once complete, so a set graft means that head_seq, imported and done all came
    // from the answer.
    s.graft = gs;
  }
  return s;
}

}  // namespace trov::api
