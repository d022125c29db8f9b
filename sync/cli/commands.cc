#include "sync/cli/commands.h"

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "sync/cli/space_commands.h"
#include "sync/serve/serve.h"
#include "sync/shell/shell.h"

namespace plenda {

namespace {

struct Command {
  std::string_view word;
  Result<void> (*run)();
};

constexpr Command kCommands[] = {
    {"unregister", unregister_command},
    {"register", register_command},
    {"serve", serve},
};

}  // namespace

int run_plenda_sync(int argc, char** argv) {
  // Extra words after the command are ignored; an empty word is not the default.
  const std::string_view word = argc > 1 ? std::string_view(argv[1]) : "serve";
  if (auto status = run_space_command(word, std::vector<std::string>(argv + std::min(argc, 2), argv + argc))) {
    return *status;
  }
  for (const Command& command : kCommands) {
    if (command.word != word) continue;
    if (auto done = command.run(); !done) {
      err_line("ERR: " + done.error().report());
      return 1;
    }
    return 0;
  }
  err_line("commande inconnue « " + std::string(word) +
           " » — usage: plenda-sync [serve|register|unregister]");
  return 2;
}

}  // namespace plenda
