#include <cstdio>
#include <cstring>

#include "core/build_info.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("trov %s (%s)\n", trov::build::version, trov::build::target);
    return 0;
  }
  std::fprintf(stderr, "trov: this build has no commands yet\n");
  return 1;
}
