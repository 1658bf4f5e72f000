// The command-line parser over the whole grammar: the input is the
// arguments, separated by zero bytes.

#include "cli/commands/command.h"
#include "cli/grammar/root.h"
#include "cli/parser/parser.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i)
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  const cli::parser::Env env;
  auto parsed = cli::parser::parse(cli::grammar::root_command(), args, env);
  if (!parsed) {
    (void)parsed.error().report();
    return 0;
  }
  (void)cli::commands::Cli::from_matches(*parsed);
  return 0;
}
