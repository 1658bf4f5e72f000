/*
 * Describes to the JSON layer which key holds each member of the short changeset view and which
 * keys may be absent.
 */
#include "lib/api/visible.h"

#include "api/enums.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<Visible>) {
  static const RecordDesc d = record("Visible", {
      field<&Visible::id>("id"),
      field<&Visible::conflicts_with>("conflicts_with", Default),
      field<&Visible::after>("after", Default),
      field<&Visible::state>("state", Default),
      field<&Visible::draft>("draft", Default),
  });
  // The description is built on the first call and shared afterwards.
  return d;
}

}  // namespace trov::api
