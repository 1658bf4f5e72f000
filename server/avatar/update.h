#pragma once

// Turning a user's avatar choice into what is stored: a placeholder as it
// is, or a picture (uploaded or looked up) through the avatar checks, under
// one picture permit. Nothing here touches the database.

#include <expected>
#include <map>
#include <string>
#include <variant>

#include "server/api/error.h"
#include "server/avatar/lookup.h"
#include "server/images/picture.h"
#include "server/ops/picture_ops.h"

namespace trov::avatar {

struct PlaceholderChoice {
  std::string placeholder;
};
struct UploadChoice {
  std::string bytes;
};
struct GithubChoice {
  std::string name;
};
struct XChoice {
  std::string handle;
};
using AvatarChoice = std::variant<PlaceholderChoice, UploadChoice, GithubChoice, XChoice>;

// The avatar checks under one permit of the picture slots; a check that
// throws is 500 "worker panicked: {}".
std::expected<images::NormalisedPicture, ApiError> normalise_in_pool(std::string_view bytes);

std::expected<AvatarUpdate, ApiError> prepare_update(const AvatarSources& sources, AvatarChoice choice);

// The web avatar form's fields, by name.
using FormFields = std::map<std::string, std::string>;
// The field's text, or empty when the form has no such field.
std::string form_field_text(const FormFields& form, const std::string& name);
// The field's text as typed when it holds more than white space; otherwise
// 400 "Enter {label}." with the avatar hint.
std::expected<std::string, ApiError> required_form_field(const FormFields& form, const std::string& name,
                                                         std::string_view label);

}  // namespace trov::avatar
