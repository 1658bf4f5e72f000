#pragma once

// What a fetch brings, batch after batch, in one list (for tests that look
// at the objects themselves).

#include <string_view>
#include <vector>

#include "lib/client.h"

namespace trov::test {

inline client::Result<std::vector<client::WireObject>> fetch_all(client::Client& c, std::string_view project,
                                                                 const std::vector<Hash>& ids) {
  std::vector<client::WireObject> out;
  auto r = c.fetch_objects(project, ids, [&](std::vector<client::WireObject>&& batch) -> client::Result<void> {
    for (auto& o : batch) out.push_back(std::move(o));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace trov::test
