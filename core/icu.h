#pragma once

// ICU's character properties and case mapping, from libicuuc opened at the
// first character outside ASCII (see platform/shared_library.h): text that is
// all ASCII is classified without it, and most commands never load it.

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <expected>
#include <string>

#include "platform/shared_library.h"

namespace trov::icu {

// ICU's names carry its version (u_charType is u_charType_72): the table's
// members and the symbols looked up are those names.
#define TROV_LIBICU_FUNCTIONS(X)                                                                                \
  X(u_charType) X(u_hasBinaryProperty) X(ucasemap_open) X(ucasemap_close) X(ucasemap_utf8ToLower)             \
  X(utf8_prevCharSafeBody)

struct LibIcu {
  TROV_LIBICU_FUNCTIONS(TROV_SHARED_FUNCTION)
};

inline constexpr const char* kLibIcuName = "libicuuc.so." U_ICU_VERSION_SHORT;

// Opens the library `soname` and finds every function of the table.
std::expected<LibIcu, std::string> open_libicu(const std::string& soname);

// libicuuc, opened once for the process. Its callers have no way to fail: a
// missing library ends the process with "trov: libicuuc.so.72 could not be
// loaded: ...", as the loader would have refused to start it before.
const LibIcu& lib();

}  // namespace trov::icu
