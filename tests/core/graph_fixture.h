#pragma once

// Small helpers shared by the change graph tests.

#include <string>

#include "core/graph.h"
#include "core/hash.h"

namespace trov::testing_graph {

// An id whose 32 bytes are all `b`.
inline Hash id(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

inline Change insert_change(std::vector<Hash> deps, std::vector<Pos> up, std::vector<Pos> down, std::string content) {
  Change c;
  c.deps = std::move(deps);
  c.ops.emplace_back(Insert{std::move(up), std::move(down), 0, content.size()});
  c.content = std::move(content);
  return c;
}

inline std::string hex(BytesView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace trov::testing_graph
