/*
 * Dispatches on the kind held by an AvatarChoice: a placeholder is checked by name and passed on,
 * while the other three kinds end in picture, which normalises the bytes and moves the result into
 * a PictureUpdate. A failed check or lookup returns early, so nothing is normalised for it. The
 * form helpers stand apart and only read submitted fields.
 */
#include "server/avatar/update.h"

#include <fmt/format.h>

#include "server/db/users.h"
#include "server/images/slots.h"

namespace trov::avatar {

using namespace trov::api;

std::expected<images::NormalisedPicture, ApiError> normalise_in_pool(std::string_view bytes) {
  return images::with_picture_slot([&] { return images::normalise_picture(bytes); });
}

namespace {

std::expected<AvatarUpdate, ApiError> picture(std::string kind, std::optional<std::string> source,
                                              std::string_view bytes) {
  images::NormalisedPicture pic = TROV_TRY(normalise_in_pool(bytes));
  return PictureUpdate{std::move(kind), std::move(source), std::move(pic.content_type), std::move(pic.data)};
}

}  // namespace

std::expected<AvatarUpdate, ApiError> prepare_update(const AvatarSources& sources, AvatarChoice choice) {
  if (auto* p = std::get_if<PlaceholderChoice>(&choice)) {
    if (!db::is_placeholder_name(p->placeholder))
      return std::unexpected(bad_request(fmt::format("There is no placeholder named {}.", p->placeholder)));
    return PlaceholderUpdate{std::move(p->placeholder)};
  }
  if (auto* u = std::get_if<UploadChoice>(&choice)) return picture("upload", std::nullopt, u->bytes);
  if (auto* g = std::get_if<GithubChoice>(&choice)) {
    // The check comes first because the lookup puts the name into a URL as it is.
    std::string name = TROV_TRY(check_github_name(g->name));
    std::string bytes = TROV_TRY(fetch_github_picture(sources, name));
    // The download gave its permit back when it returned; normalising takes a new one.
    return picture("github", name, bytes);
  }
  // Only XChoice is left at this point. A kind added to the variant needs its own branch above, or
  // std::get throws here.
  std::string handle = TROV_TRY(check_x_handle(std::get<XChoice>(choice).handle));
  std::string bytes = TROV_TRY(fetch_x_picture(sources, handle));
  return picture("x", handle, bytes);
}

std::string form_field_text(const FormFields& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::expected<std::string, ApiError> required_form_field(const FormFields& form, const std::string& name,
                                                         std::string_view label) {
  std::string text = form_field_text(form, name);
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return std::unexpected(with_hint(bad_request(fmt::format("Enter {}.", label)), images::kAvatarStyle.hint));
  return text;
}

}  // namespace trov::avatar
