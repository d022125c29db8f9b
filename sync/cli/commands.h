// The plenda-sync command line: one command word, its outcome turned into
// the exit status and, on failure, a report on standard error.

#ifndef PLENDA_SYNC_CLI_COMMANDS_H_
#define PLENDA_SYNC_CLI_COMMANDS_H_

namespace plenda {

// Runs the command named by argv[1] ("serve" when there is none) and returns
// the process exit status: 0 on success, 1 after "ERR: " and the report,
// 2 after the usage line for an unknown word. `status` says 1 also when
// local changes wait to go up.
int run_plenda_sync(int argc, char** argv);

}  // namespace plenda

#endif  // PLENDA_SYNC_CLI_COMMANDS_H_
