/*
 * Loads the ICU function table once and shares it, or ends the process.
 */
#include "core/icu.h"

#include <cstdio>
#include <cstdlib>

namespace trov::icu {

namespace {

platform::OnceLoaded<LibIcu> loaded(kLibIcuName, open_libicu);

}  // namespace

std::expected<LibIcu, std::string> open_libicu(const std::string& soname) {
  return platform::load_functions<LibIcu>(
      soname, [](platform::SharedLibrary& lib, LibIcu& t) { return TROV_LIBICU_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
}

const LibIcu& lib() {
  auto t = loaded.get();
  if (!t) {
    // _Exit runs no exit handlers and may leave streams unflushed, so buffered output goes out
    // first.
    std::fflush(nullptr);
    std::fprintf(stderr, "trov: %s\n", t.error().c_str());
    std::_Exit(1);
  }
  return **t;
}

}  // namespace trov::icu
