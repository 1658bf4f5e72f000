#pragma once

// `trov image upload` and `trov image list`: pictures on the server, and
// the Markdown that shows them.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/groups.h"
#include "cli/context.h"
#include "cli/output.h"
#include "api/image.h"

namespace trov::cli::cmd_image {

// Each path as typed with what the server answered for it, in order.
std::string render_uploaded(const std::vector<std::pair<std::string, api::ImageInfo>>& uploaded);
std::string render_list(const api::ImageList& list);

CommandResult<CommandOutput> upload_images(const Ctx& ctx, const std::vector<std::filesystem::path>& files,
                                           const std::optional<std::string>& alt);
CommandResult<CommandOutput> list_images(const Ctx& ctx, uint64_t limit);

CommandResult<CommandOutput> image(const Ctx& ctx, const commands::ImageCommand& command);

}  // namespace trov::cli::cmd_image
