#pragma once

// Pictures from outside (uploads and downloaded avatars): checked from their
// bytes, decoded within fixed bounds, scaled and re-encoded. The decoder is
// libvips, kept behind this header; it is set up once per process with a
// small thread count and no operation cache, so that memory stays bounded.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/api/error.h"

namespace trov::images {

enum class Format { Png, Jpeg, Gif, Webp };

// How refusals read: 400 `bad_request` with the decoder's message and this hint.
struct ErrorStyle {
  const char* hint;
};
inline constexpr ErrorStyle kImageStyle{"Upload a PNG, JPEG, GIF or WebP picture of up to 10 MB."};
inline constexpr ErrorStyle kAvatarStyle{"Use a PNG, JPEG, GIF or WebP picture of up to 5 MB, or pick a placeholder."};

inline constexpr uint64_t kImageLimit = 10485760;   // bytes accepted by the image checks
inline constexpr uint64_t kAvatarLimit = 5242880;   // bytes accepted by the avatar checks
inline constexpr uint32_t kMaxSide = 12000;         // pixels, each side
inline constexpr uint64_t kMaxPixels = 32000000;    // pixels in all
inline constexpr uint64_t kDecodeMemory = 536870912;  // bytes of decoded pixels
inline constexpr uint32_t kImageSide = 4096;        // stored images fit this square
inline constexpr uint32_t kAvatarSide = 256;        // avatars are at most this square

// A decoded picture, its orientation applied.
class Picture {
 public:
  struct Impl;
  explicit Picture(std::unique_ptr<Impl> impl);
  Picture(Picture&&) noexcept;
  Picture& operator=(Picture&&) noexcept;
  ~Picture();
  uint32_t width() const;
  uint32_t height() const;
  bool has_alpha() const;
  Format format() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The checks, in order: empty, longer than `limit`, not recognised as a
// picture, not one of the four formats, no decoder starts, dimensions out of
// range (by the header, before any pixel is decoded), decoding fails or needs
// more than kDecodeMemory.
std::expected<Picture, ApiError> decode_picture(std::string_view bytes, uint64_t limit, const ErrorStyle& style);

// The stored form of an uploaded image.
struct PreparedImage {
  std::string hash;  // lower-case hex SHA-256 of `data`
  std::string content_type;
  std::string ext;  // "png" or "jpg"
  std::string data;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
std::expected<PreparedImage, ApiError> prepare_upload(std::string_view bytes);

// An avatar: the centred square, at most kAvatarSide a side; JPEG without an
// alpha channel, RGBA PNG with one.
struct NormalisedPicture {
  std::string content_type;
  std::string data;
};
std::expected<NormalisedPicture, ApiError> normalise_picture(std::string_view bytes);

}  // namespace trov::images
