/*
 * Reads single values out of one level of the parse result by argument id. The `req_` readers turn
 * an absent value into a missing-argument error, the `opt_` readers turn it into `nullopt`, and
 * the `list_` readers return several values. Numbers come ready from `parser::Level`; paths, roles
 * and socket addresses are built here from its text. The readers need `at.depth` to be an existing
 * level, because `level()` does not check it.
 */
#include "cli/commands/convert.h"

#include <fmt/format.h>

namespace trov::cli::commands {

namespace {

parser::ParseError make_error(const At& at, parser::ErrorKind kind, std::string word, std::string message) {
  parser::ParseError e;
  e.kind = kind;
  // Collects the names from the root down to `at` itself: for `trov token revoke` without its id,
  // `at.depth` is 2 and the path gets three names, the last two being `token` and `revoke`. The
  // size test keeps a depth past the last level from being indexed.
  for (size_t d = 0; d <= at.depth && d < at.result->levels.size(); ++d)
    e.path.emplace_back(at.result->levels[d].name());
  e.word = std::move(word);
  e.message = std::move(message);
  return e;
}

}  // namespace

// The word is the argument's id as the records spell it, such as `for_project`.
parser::ParseError missing_required(const At& at, std::string_view id) {
  return make_error(at, parser::ErrorKind::MissingRequired, std::string(id),
                    fmt::format("the following required argument was not provided: {}", id));
}

parser::ParseError missing_subcommand(const At& at) {
  return make_error(at, parser::ErrorKind::MissingSubcommand, std::string(at.level().name()),
                    "a subcommand is required but one was not provided");
}

// `at` is the level above the unknown word, so `name` is in the word and the message but not in
// the path.
parser::ParseError unrecognized_subcommand(const At& at, std::string_view name) {
  return make_error(at, parser::ErrorKind::UnknownCommand, std::string(name),
                    fmt::format("the subcommand '{}' wasn't recognized", name));
}

// Success also tells the caller that `at.next()` is an existing level.
Conv<std::string_view> subcommand_name(const At& at) {
  const parser::Level* sub = at.sub();
  if (!sub) return std::unexpected(missing_subcommand(at));
  return sub->name();
}

bool flag(const At& at, std::string_view id) { return at.level().flag(id); }

Conv<std::string> req_text(const At& at, std::string_view id) {
  auto v = at.level().text(id);
  // Tests presence, not content: an empty text held by the level is returned as it is.
  if (!v) return std::unexpected(missing_required(at, id));
  return *v;
}

std::optional<std::string> opt_text(const At& at, std::string_view id) { return at.level().text(id); }

std::vector<std::string> list_text(const At& at, std::string_view id) { return at.level().texts(id); }

Conv<std::filesystem::path> req_path(const At& at, std::string_view id) {
  auto v = at.level().text(id);
  if (!v) return std::unexpected(missing_required(at, id));
  // Nothing is looked up on disk, and a relative path stays relative.
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> opt_path(const At& at, std::string_view id) {
  auto v = at.level().text(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// Keeps the order of `texts`; the result is empty when there are none.
std::vector<std::filesystem::path> list_path(const At& at, std::string_view id) {
  std::vector<std::filesystem::path> out;
  for (auto& t : at.level().texts(id)) out.emplace_back(t);
  return out;
}

Conv<uint32_t> req_u32(const At& at, std::string_view id) {
  auto v = at.level().u32(id);
  // Whatever the level yields no `u32` for is reported as missing; the 64-bit readers below do the
  // same.
  if (!v) return std::unexpected(missing_required(at, id));
  return *v;
}

std::optional<uint32_t> opt_u32(const At& at, std::string_view id) { return at.level().u32(id); }

Conv<uint64_t> req_u64(const At& at, std::string_view id) {
  auto v = at.level().u64(id);
  if (!v) return std::unexpected(missing_required(at, id));
  return *v;
}

std::optional<uint64_t> opt_u64(const At& at, std::string_view id) { return at.level().u64(id); }

Conv<int64_t> req_i64(const At& at, std::string_view id) {
  auto v = at.level().i64(id);
  if (!v) return std::unexpected(missing_required(at, id));
  return *v;
}

std::optional<int64_t> opt_i64(const At& at, std::string_view id) { return at.level().i64(id); }

std::optional<uint8_t> opt_priority(const At& at, std::string_view id) { return at.level().priority(id); }

std::optional<bool> opt_yes_no(const At& at, std::string_view id) { return at.level().yes_no(id); }

// No text and a text that `parse_role` refuses look the same to the caller: both give `nullopt`.
std::optional<Role> opt_role(const At& at, std::string_view id) {
  auto t = at.level().text(id);
  if (!t) return std::nullopt;
  auto r = parse_role(*t);
  if (!r) return std::nullopt;  // the parser refused it already
  return *r;
}

Conv<parser::SocketAddress> req_socket(const At& at, std::string_view id) {
  auto t = at.level().text(id);
  if (!t) return std::unexpected(missing_required(at, id));
  auto a = parser::parse_socket_address(*t);
  // A text that does not parse gives the same error as an absent one, so the error kind does not
  // tell them apart.
  if (!a) return std::unexpected(missing_required(at, id));
  return *a;
}

}  // namespace trov::cli::commands
