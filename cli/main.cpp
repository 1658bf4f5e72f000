#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/entry.h"
#include "platform/discard.h"

int main(int argc, char** argv) {
  trov::platform::set_process_ends_with_command();
  std::vector<std::string> args(argv, argv + argc);
  int rc = trov::cli::entry::main(args, trov::cli::process_env());
  trov::platform::finish_left_work();
  return rc;
}
