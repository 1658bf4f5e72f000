#pragma once

// Byte strings. Object bytes, encodings and file contents are held as
// std::string (owning) and std::string_view (borrowed); neither implies text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trov {

using Bytes = std::string;
using BytesView = std::string_view;

inline std::span<const uint8_t> as_span(BytesView b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
inline BytesView as_view(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace trov
