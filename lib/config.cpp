/*
 * Writes the user's configuration and login tokens as JSON files and gives access to settings by
 * name. Changing a setting touches only the object in memory, so a caller must save it afterwards
 * for the change to reach the disk. Tokens are read as a whole map and written as a whole file, so
 * adding one means reading, changing and writing back.
 */
#include "lib/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/expected.h"
#include "core/json_record.h"
#include "core/names.h"
#include "platform/fs.h"

namespace trov::config {

namespace fs = std::filesystem;

client::Result<void> save(const ctx::Config& config) {
  // load_config fills in the path, so an empty one means there is no file to write back to.
  if (config.path.empty()) return std::unexpected(client::Error::other("this config was not loaded from a directory"));
  fs::path dir = config.path.parent_path();
  if (!dir.empty())
    if (auto made = platform::create_dirs(dir.string()); !made) return std::unexpected(client::Error::io(made.error()));
  // The cast picks the part of the configuration that belongs in the file; the path beside it
  // stays out.
  std::string text = json::to_json(static_cast<const local_files::Config&>(config), json::Style{.pretty = true});
  if (auto w = platform::write_file_atomic(config.path.string(), text); !w)
    return std::unexpected(client::Error::io(w.error()));
  return {};
}

// get_setting and set_setting match these names in branches of their own, so a new entry needs a
// branch in both, or the hint lists it while they refuse it as unknown.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> s = {
      {"server", "the server to use outside a worktree"},
      {"persona", "the persona to act as when none is given"},
      {"signing.key", "the SSH private key that signs attestations and tags when `--sign` is not given"},
  };
  return s;
}

client::Error unknown_setting_error(std::string_view name) {
  std::string names;
  for (const auto& s : settings()) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", s.name);
  }
  return client::Error::user(fmt::format("there is no setting named {}", name), fmt::format("the settings are {}", names));
}

client::Result<std::optional<std::string>> get_setting(const ctx::Config& config, std::string_view name) {
  if (name == "server") return config.default_server;
  if (name == "persona") return config.persona;
  if (name == "signing.key") return config.signing_key;
  return std::unexpected(unknown_setting_error(name));
}

client::Result<void> set_setting(ctx::Config& config, std::string_view name, const std::optional<std::string>& value) {
  if (name == "server") {
    config.default_server = value ? std::optional(ctx::normalize_server_url(*value)) : std::nullopt;
  } else if (name == "persona") {
    if (value) {
      // The check comes before the assignment, so a refused name leaves the old persona in place.
      if (auto ok = check_name("persona", *value); !ok) return std::unexpected(client::Error(ok.error()));
    }
    config.persona = value;
  } else if (name == "signing.key") {
    config.signing_key = value;
  } else {
    return std::unexpected(unknown_setting_error(name));
  }
  return {};
}

}  // namespace trov::config

namespace trov::credentials {

namespace fs = std::filesystem;

fs::path path(const fs::path& config_dir) { return config_dir / "credentials.json"; }

client::Result<Tokens> read(const fs::path& file) {
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec || !fs::exists(file, ec)) return Tokens{};
  auto bytes = platform::read_file(file.string());
  if (!bytes) return std::unexpected(client::Error::io(bytes.error()));
  auto tokens = json::from_str<Tokens>(*bytes);
  // Bad JSON in a file that was read is an error, so it is not mistaken for having no tokens.
  if (!tokens) return std::unexpected(client::Error(std::move(tokens).error()));
  return std::move(*tokens);
}

client::Result<void> write(const fs::path& file, const Tokens& tokens) {
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    // The directory is made and closed to others before the file goes into it. One that already
    // exists has its mode set again on each write.
    if (auto made = platform::create_dirs(dir.string()); !made) return std::unexpected(client::Error::io(made.error()));
    // The folder of the tokens is its owner's alone.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(client::Error::io_errno(errno));
  }
  std::string text = json::to_json(tokens, json::Style{.pretty = true});
  if (auto w = platform::write_file_atomic(file.string(), text, false, 0600); !w)
    return std::unexpected(client::Error::io(w.error()));
  return {};
}

}  // namespace trov::credentials
