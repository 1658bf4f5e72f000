#pragma once

// Errors are values: every fallible operation returns std::expected<T, E>.
// TROV_TRY is the one propagation helper of the code base: it evaluates an
// expected, returns its error from the enclosing function (converted to that
// function's error type), and otherwise yields the value.

#include <expected>
#include <type_traits>
#include <utility>

namespace trov::detail {
template <class E>
decltype(auto) take_value(E&& e) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<E>::value_type>) {
    return;
  } else {
    return std::move(*e);
  }
}
}  // namespace trov::detail

#define TROV_TRY(...)                                              \
  ({                                                               \
    auto&& trov_try_r_ = (__VA_ARGS__);                            \
    if (!trov_try_r_.has_value())                                  \
      return std::unexpected(std::move(trov_try_r_).error());      \
    ::trov::detail::take_value(std::move(trov_try_r_));            \
  })
