/*
 * Entry point: sets up the console, takes the arguments as UTF-8 strings and passes them to
 * run_plenda_sync as an argv-style array.
 */
#include <string>
#include <vector>

#include "base/console.h"
#include "platform/env.h"
#include "sync/cli/commands.h"

int main(int argc, char** argv) {
  plenda::console_init();
  // As UTF-8 text on every platform.
  std::vector<std::string> arguments = plenda::program_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  // A trailing null pointer, as a real argv has.
  pointers.push_back(nullptr);
  return plenda::run_plenda_sync(static_cast<int>(arguments.size()), pointers.data());
}
