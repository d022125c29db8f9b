#include "sync/cli/commands.h"

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "base/console.h"
#include "base/error.h"
#include "sync/cli/space_commands.h"
#include "sync/cli/status.h"
#include "sync/serve/serve.h"
#include "sync/shell/shell.h"

namespace plenda {

namespace {

struct Command {
  std::string_view word;
  Result<int> (*run)();  // the exit status
};

// A command that succeeds or fails: status 0 on success.
template <Result<void> (*command)()>
Result<int> zero_on_success() {
  if (auto done = command(); !done) return fail(std::move(done.error()));
  return 0;
}

constexpr Command kCommands[] = {
    {"unregister", zero_on_success<unregister_command>},
    {"register", zero_on_success<register_command>},
    {"serve", zero_on_success<serve>},
    {"status", status_command},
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
    auto status = command.run();
    if (!status) {
      err_line("ERR: " + status.error().report());
      return 1;
    }
    return *status;
  }
  err_line("commande inconnue « " + std::string(word) +
           " » — usage: plenda-sync [serve|register|unregister|status]");
  return 2;
}

}  // namespace plenda
