#pragma once

// Saving the per-user configuration, its named settings, and the file of
// tokens (credentials.json) that the file token store keeps. Both files are
// pretty-printed JSON without a final newline, written under a temporary
// name and renamed; credentials.json is readable by its owner only, in a
// directory only its owner can enter.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ctx.h"
#include "lib/error.h"

namespace trov::config {

// Writes the configuration to the file it was loaded from. "this config was
// not loaded from a directory" for one made in memory.
client::Result<void> save(const ctx::Config& config);

// The settings of the config command, in order: "server", "persona",
// "signing.key".
struct Setting {
  std::string_view name;
  std::string_view description;
};
const std::vector<Setting>& settings();

// "there is no setting named {}", hint "the settings are `server`, ...".
client::Error unknown_setting_error(std::string_view name);
// The setting's shown value; none when unset.
client::Result<std::optional<std::string>> get_setting(const ctx::Config& config, std::string_view name);
// Changes the configuration in memory (none clears it): "persona" is
// checked as a persona name, "server" normalised, "signing.key" a path.
client::Result<void> set_setting(ctx::Config& config, std::string_view name, const std::optional<std::string>& value);

}  // namespace trov::config

namespace trov::credentials {

using Tokens = std::map<std::string, std::string>;

// <config directory>/credentials.json
std::filesystem::path path(const std::filesystem::path& config_dir);
// The tokens by server URL; a file that is not there holds none.
client::Result<Tokens> read(const std::filesystem::path& file);
// Writes them (mode 0600, its directory 0700).
client::Result<void> write(const std::filesystem::path& file, const Tokens& tokens);

}  // namespace trov::credentials
