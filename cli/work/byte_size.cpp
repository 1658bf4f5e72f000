/*
 * Formats a byte count in binary units, so 1536 gives "1.5 KiB"; GiB is the largest, so 2 TiB
 * reads "2048.0 GiB".
 */
#include "cli/work/byte_size.h"

#include <fmt/format.h>

namespace trov::cli {

std::string format_byte_size(uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  double v = static_cast<double>(n);
  if (n < 1024ull * 1024) return fmt::format("{:.1f} KiB", v / 1024.0);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", v / (1024.0 * 1024.0));
  return fmt::format("{:.1f} GiB", v / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace trov::cli
