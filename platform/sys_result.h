#pragma once

// Results of the operating-system layer: a value or the system's error code.

#include <expected>
#include <system_error>

namespace trov::platform {

template <class T>
using SysResult = std::expected<T, std::error_code>;

inline std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

}  // namespace trov::platform
