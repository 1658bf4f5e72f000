// The Secret Service through libsecret, where the build has it; without it
// every store fails, so tokens go to credentials.json.

#include "lib/token_store.h"

#ifdef TROV_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace trov::tokens::keychain {

#ifdef TROV_HAVE_LIBSECRET

namespace {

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

std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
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
  std::string a(account), s(secret), label = "trov token for " + a;
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr,
                                           &err, "service", "trov", "account", a.c_str(), nullptr);
  if (!ok) return std::unexpected(take_error(err));
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup(std::string_view account) {
  if (!have_session_bus()) return std::unexpected(std::string("no D-Bus session bus"));
  std::string a(account);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", "trov", "account", a.c_str(), nullptr);
  if (err) return std::unexpected(take_error(err));
  if (!pw) return std::optional<std::string>{};
  std::string out(pw);
  secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

void remove(std::string_view account) {
  if (!have_session_bus()) return;
  std::string a(account);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", "trov", "account", a.c_str(), nullptr);
  if (err) g_error_free(err);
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
