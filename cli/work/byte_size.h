#pragma once

#include <cstdint>
#include <string>

namespace trov::cli {

// "{} bytes" below 1 KiB, else one decimal and " KiB", " MiB" or " GiB".
std::string format_byte_size(uint64_t bytes);

}  // namespace trov::cli
