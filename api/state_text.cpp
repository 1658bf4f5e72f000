/*
 * Reads a changeset state through its enum and stores the enum's own text, from JSON or from plain
 * text; a refused state returns before v is changed.
 */
#include "api/state_text.h"

#include "api/enums.h"
#include "core/states.h"

namespace trov::api {

json::Result<void> ChangesetStateText::read(json::Reader& r, std::string& v) {
  ChangesetState s = TROV_TRY(json::read<ChangesetState>(r));
  v = std::string(changeset_state_text(s));
  return {};
}

json::Result<void> ChangesetStateText::read_text(std::string_view s, std::string& v) {
  ChangesetState state{};
  TROV_TRY(json::Codec<ChangesetState>::read_text(s, state));
  v = std::string(changeset_state_text(state));
  return {};
}

}  // namespace trov::api
