#pragma once

// The short view of a changeset that the sync asks for with
// changesets?fields=conflicts_with,after,state,draft: the server's changeset
// record cut down to these keys, so that only `id` is needed.

#include <optional>
#include <type_traits>
#include <vector>

#include "core/states.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

struct Visible {
  Uuid id;
  std::vector<Uuid> conflicts_with;
  std::optional<Uuid> after;
  std::optional<ChangesetState> state;
  bool draft = false;
  bool operator==(const Visible&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<Visible>);

}  // namespace trov::api
