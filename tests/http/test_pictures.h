#pragma once

// Pictures for the picture tests, made and read back with libvips: a
// gradient whose red channel is the row number (mod 256) and green the
// column, so that a crop can be told by its pixels.

#include <vips/vips.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trov::test {

inline void start_test_vips() {
  static bool started = VIPS_INIT("trov-test") == 0;
  (void)started;
}

enum class PicFormat { Png, Jpeg, Gif, Webp };

// bands: 3 (RGB) or 4 (RGBA, alpha half-transparent).
inline std::string make_picture(int width, int height, int bands, PicFormat format = PicFormat::Png) {
  start_test_vips();
  std::vector<uint8_t> px(size_t(width) * size_t(height) * size_t(bands));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * size_t(bands)];
      p[0] = uint8_t(y % 256);
      p[1] = uint8_t(x % 256);
      p[2] = 128;
      if (bands == 4) p[3] = 128;
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  switch (format) {
    case PicFormat::Png: vips_pngsave_buffer(img, &buf, &len, "compression", 1, nullptr); break;
    case PicFormat::Jpeg: vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr); break;
    case PicFormat::Gif: vips_gifsave_buffer(img, &buf, &len, nullptr); break;
    case PicFormat::Webp: vips_webpsave_buffer(img, &buf, &len, nullptr); break;
  }
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf ? buf : ""), len);
  g_free(buf);
  return out;
}

struct SeenPicture {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;  // "pngload_buffer", "jpegload_buffer", ...
  // The first band of the top-left and bottom-left pixels.
  double top_left_red = 0;
  double bottom_left_red = 0;
};

inline std::optional<SeenPicture> read_picture(const std::string& bytes) {
  start_test_vips();
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return std::nullopt;
  }
  SeenPicture s;
  s.width = vips_image_get_width(img);
  s.height = vips_image_get_height(img);
  s.bands = vips_image_get_bands(img);
  const char* loader = nullptr;
  if (vips_image_get_string(img, "vips-loader", &loader) == 0 && loader) s.loader = loader;
  double* v = nullptr;
  int n = 0;
  if (vips_getpoint(img, &v, &n, 0, 0, nullptr) == 0) {
    s.top_left_red = v[0];
    g_free(v);
  }
  if (vips_getpoint(img, &v, &n, 0, s.height - 1, nullptr) == 0) {
    s.bottom_left_red = v[0];
    g_free(v);
  }
  g_object_unref(img);
  return s;
}

}  // namespace trov::test
