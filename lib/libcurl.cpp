#include "lib/libcurl.h"

#include <mutex>
#include <optional>

namespace trov::transport {

namespace {

std::optional<std::expected<LibCurl, std::string>> loaded;

}  // namespace

std::expected<LibCurl, std::string> open_libcurl(const std::string& soname) {
  return platform::load_functions<LibCurl>(
      soname, [](platform::SharedLibrary& lib, LibCurl& t) { return TROV_LIBCURL_FUNCTIONS(TROV_TAKE_FUNCTION) true; });
}

std::expected<const LibCurl*, std::string> load_libcurl() {
  static std::once_flag once;
  std::call_once(once, [] { loaded = open_libcurl(kLibCurlName); });
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

const LibCurl& libcurl() { return **loaded; }

}  // namespace trov::transport
