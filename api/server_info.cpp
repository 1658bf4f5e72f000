/*
 * Field tables for the API root's answer and for a project's recorded move, each built once on
 * first use.
 */
#include "api/server_info.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<ServerInfo>) {
  // An answer without "encoding" is accepted and keeps the member's initial value, 1; the other
  // three keys have no such fallback.
  static const RecordDesc d = record("ServerInfo", {
      field<&ServerInfo::name>("name"),
      field<&ServerInfo::version>("version"),
      field<&ServerInfo::api>("api"),
      field<&ServerInfo::encoding>("encoding", Default),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ProjectMove>) {
  static const RecordDesc d = record("ProjectMove", {
      field<&ProjectMove::state>("state"),
      field<&ProjectMove::server>("server"),
      field<&ProjectMove::project>("project"),
  });
  return d;
}

}  // namespace trov::api
