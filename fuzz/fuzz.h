#pragma once

// What the fuzz targets share. Each target is one LLVMFuzzerTestOneInput
// over a decoder of bytes from outside; whatever it decodes must come back
// unchanged through the matching encoder (byte for byte where the format has
// one encoding of a value; else as the same value when read again).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/json_record.h"

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace trov::fuzz {

inline BytesView input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks one of `n` readers; the rest is their input.
inline size_t pick(BytesView& in, size_t n) {
  if (in.empty()) return n;
  size_t which = static_cast<uint8_t>(in[0]) % n;
  in.remove_prefix(1);
  return which;
}

// A JSON document of record type T: what reads is written, read back as
// the same record, and written again to the same text.
template <class T>
void json_round_trip(BytesView in) {
  auto first = json::from_bytes<T>(in);
  if (!first) return;
  std::string once = json::to_json(*first);
  auto again = json::from_bytes<T>(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  FUZZ_CHECK(json::to_json(*again) == once);
}

}  // namespace trov::fuzz
