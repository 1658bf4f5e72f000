/*
 * Sends one object name at a time to a running git process and turns the answer into a type and
 * content. After spawn_cat_file has started the child, cat_file_read writes a name, then
 * alternates between searching the shared buffer and filling it from the pipe. Bytes leave the
 * front of the buffer as they are used, so an answer must be consumed to its last byte before the
 * next name is written, or the following header would be parsed from leftover content.
 */
#include "lib/import/cat_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/expected.h"
#include "core/names.h"

namespace trov::import {

namespace {

constexpr size_t kPiece = size_t{1} << 20;
// git's header is an id, a type and a number; a name it does not know comes
// back in the line, so allow for long names but not for an endless line.
constexpr size_t kMaxHeader = size_t{1} << 16;

client::Error early_end() {
  return client::Error::io(std::make_error_code(std::errc::io_error)).context("git cat-file ended early");
}

// Fills the buffer with more output; false at its end.
client::Result<bool> fill(CatFile& p) {
  char buf[65536];
  auto n = p.child.read(buf, sizeof buf);
  if (!n) return std::unexpected(client::Error::io(n.error()));
  if (*n == 0) return false;
  p.buffered.append(buf, *n);
  return true;
}

}  // namespace

client::Result<CatFile> spawn_cat_file(const std::filesystem::path& dir) {
  auto c = platform::Child::spawn({"git", "-C", dir.string(), "cat-file", "--batch"});
  if (!c) return std::unexpected(client::Error::io(c.error()).context("starting git cat-file"));
  return CatFile{std::move(*c), {}};
}

client::Result<uint64_t> parse_size(std::string_view s) {
  auto n = parse_plus_decimal(s);
  if (!n) return std::unexpected(client::Error::other(std::string(number_error_text(n.error()))));
  return *n;
}

client::Result<std::pair<std::string, Bytes>> cat_file_read(CatFile& p, std::string_view name) {
  if (auto w = p.child.write(std::string(name) + "\n"); !w) return std::unexpected(client::Error::io(w.error()));
  size_t eol;
  // The buffer is searched before any read, since the header may already be in it. The length
  // limit applies only while no line feed is found.
  while ((eol = p.buffered.find('\n')) == std::string::npos) {
    if (p.buffered.size() > kMaxHeader) return std::unexpected(client::Error::other("git cat-file: header line too long"));
    auto more = fill(p);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (p.buffered.empty()) return std::unexpected(early_end());
      // Output that ends in mid-line is still parsed as a header; the added line feed lets the
      // erase below drop the whole line.
      eol = p.buffered.size();
      p.buffered.push_back('\n');
      break;
    }
  }
  std::string line = p.buffered.substr(0, eol);
  p.buffered.erase(0, eol + 1);
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!rest.empty()) {
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !space(rest[end])) ++end;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // An answer such as "abc missing" has two fields and becomes an error carrying that line.
  if (fields.size() != 3) {
    std::string_view trimmed(line);
    while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
    return std::unexpected(client::Error::other(fmt::format("git cat-file: {}", trimmed)));
  }
  std::string type(fields[1]);
  uint64_t size = TROV_TRY(parse_size(fields[2]));
  // Otherwise size + 1 would wrap to 0, the loop would read nothing and pop_back would run on
  // empty content.
  if (size == UINT64_MAX) return std::unexpected(client::Error::other("number too large to fit in target type"));
  // The body and git's line feed after it, taken in pieces as they come.
  Bytes content;
  // For "abc blob 5" this is 6: five content bytes and the line feed that pop_back removes. An
  // empty object still needs 1.
  uint64_t want = size + 1;
  while (content.size() < want) {
    if (p.buffered.empty()) {
      auto more = fill(p);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(early_end());
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>({want - content.size(), p.buffered.size(), kPiece}));
    content.append(p.buffered, 0, take);
    p.buffered.erase(0, take);
  }
  content.pop_back();
  return std::pair{std::move(type), std::move(content)};
}

}  // namespace trov::import
