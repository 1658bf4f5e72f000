#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return trov::cli::entry::main(args, trov::cli::process_env());
}
