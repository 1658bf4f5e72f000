#pragma once

// Errors of the object store are CoreError values. A layer that adds what it
// was doing wraps the error it got in a Store error whose text is that
// context, the original kept as its cause; error_chain shows the whole chain
// joined by ": ".

#include <string>

#include "core/error.h"

namespace trov::store {

// A Store error with the text `context` caused by `cause`.
CoreError with_context(std::string context, const CoreError& cause);

// The error as a Store error with the same text and causes (a Store error
// is returned as it is).
CoreError as_store_error(const CoreError& e);

// The error's text followed by each cause's, joined by ": ".
std::string error_chain(const CoreError& e);

// Wraps the error of a failed result with a context text; a value passes.
template <class T, class F>
CoreResult<T> context(CoreResult<T> r, F&& make_text) {
  if (r) return r;
  return std::unexpected(with_context(make_text(), r.error()));
}

}  // namespace trov::store
