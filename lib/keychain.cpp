// The Secret Service through libsecret, where the build has it; without it
// every store fails, so tokens go to credentials.json.

#include "lib/token_store.h"

#ifdef TROV_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include "platform/shared_library.h"
#endif

namespace trov::tokens::keychain {

#ifdef TROV_HAVE_LIBSECRET

// libsecret, opened at the first use of the store: it brings GLib and GIO,
// which no other part of the client needs. g_error_free comes from GLib,
// which libsecret pulled in.
#define TROV_LIBSECRET_FUNCTIONS(X) \
  X(secret_password_store_sync) X(secret_password_lookup_sync) X(secret_password_clear_sync) X(secret_password_free) \
  X(g_error_free)

struct LibSecret {
  TROV_LIBSECRET_FUNCTIONS(TROV_SHARED_FUNCTION)
};

namespace {

std::expected<LibSecret, std::string> open_libsecret(const std::string& soname) {
  return platform::load_functions<LibSecret>(soname, [](platform::SharedLibrary& lib, LibSecret& t) {
    return TROV_LIBSECRET_FUNCTIONS(TROV_TAKE_FUNCTION) true;
  });
}

platform::OnceLoaded<LibSecret> libsecret("libsecret-1.so.0", open_libsecret);

std::expected<const LibSecret*, std::string> load_libsecret() { return libsecret.get(); }

const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.trov.Token",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(const LibSecret& lib, GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) lib.g_error_free(e);
  return text;
}

// The Secret Service is a session service: without a session bus there is
// none, and asking would only wait for an autolaunch.
bool have_session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr && *addr;
}

}  // namespace

std::expected<void, std::string> store(std::string_view account, std::string_view secret) {
  if (!have_session_bus()) return std::unexpected(std::string("no D-Bus session bus"));
  const LibSecret& lib = *TROV_TRY(load_libsecret());
  std::string a(account), s(secret), label = "trov token for " + a;
  GError* err = nullptr;
  gboolean ok = lib.secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr,
                                           &err, "service", "trov", "account", a.c_str(), nullptr);
  if (!ok) return std::unexpected(take_error(lib, err));
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup(std::string_view account) {
  if (!have_session_bus()) return std::unexpected(std::string("no D-Bus session bus"));
  const LibSecret& lib = *TROV_TRY(load_libsecret());
  std::string a(account);
  GError* err = nullptr;
  gchar* pw = lib.secret_password_lookup_sync(schema(), nullptr, &err, "service", "trov", "account", a.c_str(), nullptr);
  if (err) return std::unexpected(take_error(lib, err));
  if (!pw) return std::optional<std::string>{};
  std::string out(pw);
  lib.secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

void remove(std::string_view account) {
  if (!have_session_bus()) return;
  auto loaded = load_libsecret();
  if (!loaded) return;
  const LibSecret& lib = **loaded;
  std::string a(account);
  GError* err = nullptr;
  lib.secret_password_clear_sync(schema(), nullptr, &err, "service", "trov", "account", a.c_str(), nullptr);
  if (err) lib.g_error_free(err);
}

#else

std::expected<void, std::string> store(std::string_view, std::string_view) {
  return std::unexpected(std::string("this build has no Secret Service support"));
}
std::expected<std::optional<std::string>, std::string> lookup(std::string_view) {
  return std::unexpected(std::string("this build has no Secret Service support"));
}
void remove(std::string_view) {}

#endif

}  // namespace trov::tokens::keychain
