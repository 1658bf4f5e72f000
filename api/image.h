#pragma once

// The client's records of uploaded images.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

struct ImageInfo {
  std::string hash;
  std::string url;
  std::string markdown;
  std::string content_type;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t size = 0;
  std::string created_at;
  bool operator==(const ImageInfo&) const = default;
};

// The caller's images, newest first, with how many there are and their
// total size.
struct ImageList {
  std::vector<ImageInfo> images;
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool operator==(const ImageList&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ImageInfo>);
const json::RecordDesc& json_record(std::type_identity<ImageList>);

}  // namespace trov::api
