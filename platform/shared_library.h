#pragma once

// A shared library opened at run time, when a command first needs it, rather
// than by the loader at every start: libpq, libcurl and libsecret bring about
// thirty libraries with them that most commands never use. A library stays
// open for the life of the process.
//
// Each user keeps a table of the functions it calls, listed once with a
// macro of `X(function)` entries:
//
//   #define TROV_LIBFOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct LibFoo { TROV_LIBFOO_FUNCTIONS(TROV_SHARED_FUNCTION) };
//   auto t = platform::load_functions<LibFoo>("libfoo.so.1", [](auto& lib, LibFoo& t) {
//     return TROV_LIBFOO_FUNCTIONS(TROV_TAKE_FUNCTION) true;
//   });

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace trov::platform {

class SharedLibrary {
 public:
  // Opens `soname`; the failure reads "libfoo.so.1 could not be loaded:
  // <reason>".
  static std::expected<SharedLibrary, std::string> open(const std::string& soname);

  const std::string& soname() const { return soname_; }
  // The address of `symbol` in the library or what it pulled in, or nullptr.
  void* find(const char* symbol) const;

  // Points `fn` at the library's `symbol`; false when it has none (and
  // missing() names it).
  template <class F>
  bool take(F& fn, const char* symbol) {
    void* p = find(symbol);
    if (!p) {
      missing_ = symbol;
      return false;
    }
    fn = reinterpret_cast<F>(p);
    return true;
  }
  // "libfoo.so.1 has no foo_open", after a take() that failed.
  std::string missing() const;

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  std::string soname_;
  void* handle_ = nullptr;
  std::string missing_;
};

// Opens `soname` and fills a table of its functions with `fill(library,
// table)`; the failure names the library and what went wrong.
template <class Table, class Fill>
std::expected<Table, std::string> load_functions(const std::string& soname, Fill fill) {
  auto lib = SharedLibrary::open(soname);
  if (!lib) return std::unexpected(std::move(lib.error()));
  Table t;
  if (!fill(*lib, t)) return std::unexpected(lib->missing());
  return t;
}

// A table of a library's functions, opened at the first get() and kept for
// the process; every later get() gives the first answer. Constant-initialised,
// so a namespace-scope instance is ready before any other initialiser runs.
template <class Table, class Error = std::string>
class OnceLoaded {
 public:
  using Open = std::expected<Table, Error> (*)(const std::string& soname);
  constexpr OnceLoaded(const char* soname, Open open) : soname_(soname), open_(open) {}

  std::expected<const Table*, Error> get() {
    std::call_once(once_, [this] { result_.emplace(open_(soname_)); });
    if (!*result_) return std::unexpected(result_->error());
    return &**result_;
  }
  // The table, once a get() has succeeded.
  const Table& table() const { return **result_; }

 private:
  const char* soname_;
  Open open_;
  std::once_flag once_;
  std::optional<std::expected<Table, Error>> result_;
};

}  // namespace trov::platform

// A table member of the function's own type, named as the function.
#define TROV_SHARED_FUNCTION(fn) decltype(&::fn) fn = nullptr;
// One step of a fill: `lib` and `t` as load_functions names them. The symbol
// is the name after macro expansion, as the member is (ICU renames its
// functions with macros).
#define TROV_TAKE_FUNCTION(fn) lib.take(t.fn, TROV_SYMBOL_NAME(fn)) &&
#define TROV_SYMBOL_NAME(fn) #fn
