#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "cli/entry.h"
#include "lib/local/checkpoint.h"
#include "platform/discard.h"

int main(int argc, char** argv) {
  // The copy of trov that a command leaves to copy its store's log
  // (the grammar has no such option, so no command line means this).
  if (argc == 3 && std::string_view(argv[1]) == trov::local::CHECKPOINT_COMMAND)
    return trov::local::run_detached_checkpoint(argv[2]);
  trov::platform::set_process_ends_with_command();
  std::vector<std::string> args(argv, argv + argc);
  int rc = trov::cli::entry::main(args, trov::cli::process_env());
  trov::platform::finish_left_work_and_exit_aside();
  return rc;
}
