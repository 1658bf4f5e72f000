/*
 * Fills one process-wide table of libcurl functions at run time; load_libcurl() reports failure,
 * so it comes before libcurl().
 */
#include "lib/libcurl.h"

namespace trov::transport {

namespace {

platform::OnceLoaded<LibCurl> loaded(kLibCurlName, open_libcurl);

}  // namespace

std::expected<LibCurl, std::string> open_libcurl(const std::string& soname) {
  // The macro expands to one operand per listed function, and the trailing true completes the
  // expression.
  return platform::load_functions<LibCurl>(
      soname, [](platform::SharedLibrary& lib, LibCurl& t) { return TROV_LIBCURL_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
}

std::expected<const LibCurl*, std::string> load_libcurl() { return loaded.get(); }

const LibCurl& libcurl() { return loaded.table(); }

}  // namespace trov::transport
