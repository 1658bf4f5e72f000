#include "platform/shared_library.h"

#include <dlfcn.h>

namespace trov::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& soname) {
  // Bound lazily, as the loader binds the executable's own libraries: a
  // library like libcurl brings thirty more, most of whose functions are
  // never called. The functions of a table are found at once, by take().
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    std::string why = e ? e : "unknown error";
    // dlerror() names the file first; it is named once here.
    if (why.starts_with(soname + ": ")) why.erase(0, soname.size() + 2);
    return std::unexpected(soname + " could not be loaded: " + why);
  }
  return SharedLibrary(soname, handle);
}

void* SharedLibrary::find(const char* symbol) const { return ::dlsym(handle_, symbol); }

std::string SharedLibrary::missing() const { return soname_ + " has no " + missing_; }

}  // namespace trov::platform
