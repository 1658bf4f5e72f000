#pragma once

// One long-lived `git cat-file --batch` process of a git import: an object
// name in, its type and content out.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "lib/error.h"
#include "platform/child.h"

namespace trov::import {

struct CatFile {
  platform::Child child;
  std::string buffered;  // output read past the last answer
};

// `git -C <dir> cat-file --batch`.
client::Result<CatFile> spawn_cat_file(const std::filesystem::path& dir);

// The type and content of one object. "git cat-file: {}" when git does not
// answer with "<id> <type> <size>" (an unknown object); the number parser's
// error for a bad size; an Io error when the output ends early. The body is
// read in pieces as it arrives, so an announced size never reserves memory
// by itself.
client::Result<std::pair<std::string, Bytes>> cat_file_read(CatFile& process, std::string_view name);

// The size field of a header: decimal digits with an optional leading "+".
client::Result<uint64_t> parse_size(std::string_view text);

}  // namespace trov::import
