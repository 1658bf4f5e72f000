#pragma once

// Reading the parser's matched values back into the typed command records,
// field by field and by argument id.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser/parser.h"
#include "cli/parser/value_kinds.h"
#include "core/roles.h"

namespace trov::cli::commands {

template <class T>
using Conv = std::expected<T, parser::ParseError>;

// One level of the parse result: the root (depth 0), a command, a subcommand...
struct At {
  const parser::ParseResult* result;
  size_t depth;

  const parser::Level& level() const { return result->levels[depth]; }
  // The subcommand given at this level, if any.
  const parser::Level* sub() const {
    return depth + 1 < result->levels.size() ? &result->levels[depth + 1] : nullptr;
  }
  At next() const { return {result, depth + 1}; }
};

// The conversion's own guards behind the parser's checks.
parser::ParseError missing_required(const At& at, std::string_view id);
parser::ParseError missing_subcommand(const At& at);
parser::ParseError unrecognized_subcommand(const At& at, std::string_view name);

// The name of the subcommand at this level; the missing-subcommand error
// without one.
Conv<std::string_view> subcommand_name(const At& at);

bool flag(const At& at, std::string_view id);

Conv<std::string> req_text(const At& at, std::string_view id);
std::optional<std::string> opt_text(const At& at, std::string_view id);
std::vector<std::string> list_text(const At& at, std::string_view id);

Conv<std::filesystem::path> req_path(const At& at, std::string_view id);
std::optional<std::filesystem::path> opt_path(const At& at, std::string_view id);
std::vector<std::filesystem::path> list_path(const At& at, std::string_view id);

Conv<uint32_t> req_u32(const At& at, std::string_view id);
std::optional<uint32_t> opt_u32(const At& at, std::string_view id);
Conv<uint64_t> req_u64(const At& at, std::string_view id);
std::optional<uint64_t> opt_u64(const At& at, std::string_view id);
Conv<int64_t> req_i64(const At& at, std::string_view id);
std::optional<int64_t> opt_i64(const At& at, std::string_view id);
std::optional<uint8_t> opt_priority(const At& at, std::string_view id);
std::optional<bool> opt_yes_no(const At& at, std::string_view id);
std::optional<Role> opt_role(const At& at, std::string_view id);
Conv<parser::SocketAddress> req_socket(const At& at, std::string_view id);

}  // namespace trov::cli::commands
