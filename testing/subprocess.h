// Runs programs for tests: the real binaries, their real streams and status.

#ifndef PLENDA_TESTING_SUBPROCESS_H_
#define PLENDA_TESTING_SUBPROCESS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plenda::testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Environment changes on top of the test's own: a value sets, nullopt unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `argv` to completion with empty standard input, capturing both
// output streams.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {});

// The current environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> environment_with(const EnvChanges& changes);

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_SUBPROCESS_H_
