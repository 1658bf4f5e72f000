/*
 * Teaches the JSON layer to read and write a std::pair through the codecs of its two halves, so a
 * pair nests in lists and records.
 */
#pragma once

// Pairs, written and read as two-element JSON arrays ([name, seq]).

#include <utility>

#include "core/json_record.h"

namespace trov::json {

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<void> read(Reader& r, std::pair<A, B>& v) {
    char open = TROV_TRY(r.begin_container("a tuple of size 2", false, true));
    // The lambda runs at once, so a failure inside it lands in inner and still reaches
    // end_container, instead of leaving read early.
    auto inner = [&]() -> Result<void> {
      bool first = true;
      // An empty array stops here with length 0; ["main"] gets past it and fails at the second
      // check with length 1.
      if (!TROV_TRY(r.next_element(first))) return std::unexpected(Error("invalid length 0, expected a tuple of size 2"));
      TROV_TRY(Codec<A>::read(r, v.first));
      if (!TROV_TRY(r.next_element(first))) return std::unexpected(Error("invalid length 1, expected a tuple of size 2"));
      TROV_TRY(Codec<B>::read(r, v.second));
      return {};
    }();
    return r.end_container(open, std::move(inner));
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  // A pair never counts as empty, not even one of "" and 0.
  static bool is_empty(const std::pair<A, B>&) { return false; }
};

}  // namespace trov::json
