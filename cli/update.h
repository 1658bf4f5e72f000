#pragma once

// The release location and self-update: reading the published release
// descriptions, checking for a newer release, downloading one for this
// platform and putting it in place of the running executable.
//
// Releases live under one base address: "{base}/latest.json" describes the
// newest, "{base}/{version}/release.json" each one, and
// "{base}/{version}/{file}" holds the files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_error.h"
#include "cli/parser/parser.h"
#include "core/names.h"

namespace trov::cli::update {

using trov::Release;
using trov::ReleaseAsset;
using trov::version_is_newer;
using trov::find_release_asset;

struct UpdateCheck {
  std::string current;
  std::string target;
  std::string latest;
  bool newer = false;
  bool available = false;
};

struct UpdateOutcome {
  std::string from;
  std::string to;
  std::filesystem::path path;
  bool replaced = false;
};

// The built-in release location.
inline constexpr std::string_view kDefaultReleases = "https://releases.trov.dev";

// TROV_RELEASES_URL when set and not empty, else the built-in one; without
// trailing slashes.
std::string releases_base(const parser::Env& env);

// Executables come only from https addresses (plain http only on loopback).
CommandResult<void> check_base(std::string_view base);

// A release version as typed: optional leading "v"s, dotted numbers, an
// optional pre-release of letters, digits, dots and hyphens.
bool is_version(std::string_view text);

CommandResult<Release> read_release(std::string_view body);

CommandResult<Release> fetch_latest(std::string_view base, std::chrono::milliseconds limit);
CommandResult<UpdateCheck> check(std::string_view base, std::chrono::milliseconds limit);

// Called once when the download answers (done 0), then after every chunk.
using Progress = std::function<void(std::string_view version, uint64_t done, uint64_t total)>;

// The renames of the replacement, behind a function so that a failing
// rename can be shown in tests.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code plain_rename(const std::filesystem::path& from, const std::filesystem::path& to);

CommandResult<void> replace_executable(const std::filesystem::path& exe, std::string_view bytes,
                                       const RenameFn& rename = plain_rename);

// The running executable's path, canonical when possible.
CommandResult<std::filesystem::path> running_executable();

CommandResult<UpdateOutcome> install(std::string_view base, const std::optional<std::string>& to, bool force,
                                     const Progress& progress);

}  // namespace trov::cli::update
