#pragma once

// The release site's description of one release ("{base}/latest.json",
// "{base}/{version}/release.json"), read by the client's record rules.

#include <type_traits>

#include "core/names.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov {

const json::RecordDesc& json_record(std::type_identity<ReleaseAsset>);
const json::RecordDesc& json_record(std::type_identity<Release>);

}  // namespace trov
