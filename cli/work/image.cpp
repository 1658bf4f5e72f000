/*
 * Uploads images and lists the ones already uploaded, making text and JSON from the same records.
 * The parsed command picks the path: uploading sends the files one after another and pairs each
 * path with the info returned for it, while listing makes a single call with a limit.
 */
#include "cli/work/image.h"

#include <fmt/format.h>

#include "cli/work/byte_size.h"
#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/api/requests.h"

namespace trov::cli::cmd_image {

std::string render_uploaded(const std::vector<std::pair<std::string, api::ImageInfo>>& uploaded) {
  std::string out;
  // Four spaces between blank lines make a Markdown code block, so the snippet is shown literally,
  // ready to copy, instead of as a picture.
  for (const auto& [path, info] : uploaded)
    out += fmt::format("Uploaded {} ({} x {}, {}):\n\n    {}\n\n", path, info.width, info.height,
                       format_byte_size(info.size), info.markdown);
  out += output::next_steps({
      "paste the Markdown into a description (`trov edit <id> -d ...`), a task's writeup or a blog post: it shows "
      "the picture on the web",
      "`trov image list` for your uploads and how much space they take",
  });
  return out;
}

std::string render_list(const api::ImageList& list) {
  std::string out = fmt::format("## Your images ({}, {} in all)\n\n", list.count, format_byte_size(list.bytes));
  if (list.images.empty()) out += "None yet.\n";
  for (const auto& i : list.images)
    out += fmt::format("- {} · {} x {} · {} · `{}`\n", i.created_at, i.width, i.height, format_byte_size(i.size), i.url);
  // count is the total and images holds only those returned: 30 against 20 reports 10 more. The
  // test also keeps the unsigned subtraction from wrapping.
  if (list.count > list.images.size())
    out += fmt::format("\n{} more; `--limit` shows more.\n", list.count - list.images.size());
  out += output::next_steps({"`trov image upload <file>` to add one"});
  return out;
}

CommandResult<CommandOutput> upload_images(const Ctx& c, const std::vector<std::filesystem::path>& files,
                                           const std::optional<std::string>& alt) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  std::vector<std::pair<std::string, api::ImageInfo>> uploaded;
  Json images = Json::array();
  for (const auto& f : files) {
    // The first upload that fails ends the command with its error, so later files are not sent.
    // One alt text serves all the files.
    api::ImageInfo info = TROV_TRY(automation::upload_image(lib, f, alt.value_or("")));
    // The JSON is made before info is moved into the list; the other way round it would read a
    // moved-from object.
    images.push(cmd_work::record_json(info));
    uploaded.emplace_back(f.string(), std::move(info));
  }
  Json value = Json::object();
  value.set("images", std::move(images));
  return CommandOutput{render_uploaded(uploaded), std::move(value)};
}

CommandResult<CommandOutput> list_images(const Ctx& c, uint64_t limit) {
  ctx::Ctx lib = TROV_TRY(cmd_work::library_ctx(c));
  api::ImageList list = TROV_TRY(automation::list_images(lib, limit));
  return CommandOutput{render_list(list), cmd_work::record_json(list)};
}

CommandResult<CommandOutput> image(const Ctx& c, const commands::ImageCommand& command) {
  if (const auto* u = std::get_if<commands::image::Upload>(&command.v)) return upload_images(c, u->files, u->alt);
  // std::get throws for anything but List, so another subcommand needs its own branch first.
  return list_images(c, std::get<commands::image::List>(command.v).limit);
}

}  // namespace trov::cli::cmd_image
