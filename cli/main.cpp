#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/entry.h"
#include "platform/discard.h"

int main(int argc, char** argv) {
  trov::platform::set_process_ends_with_command();
  std::vector<std::string> args(argv, argv + argc);
  return trov::cli::entry::main(args, trov::cli::process_env());
}
