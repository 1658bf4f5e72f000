#pragma once

// A changeset state that a record holds as its text (the server fills it
// from its rows): read as the enum ChangesetState, so that a spelling the
// enum does not have is refused with the unknown-variant message and the
// one-key object form ({"landed":null}) is taken; written as held.

#include <string>
#include <string_view>

#include "core/json_record.h"

namespace trov::api {

struct ChangesetStateText {
  static json::Result<void> read(json::Reader& r, std::string& v);
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
  static json::Result<void> read_text(std::string_view s, std::string& v);
};

}  // namespace trov::api
