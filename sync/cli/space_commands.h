// Commands that free space or keep documents on this device, where the
// platform lets the running service be asked (Linux): `free`, `pin` and
// `unpin`, each followed by paths under the sync root.

#ifndef PLENDA_SYNC_CLI_SPACE_COMMANDS_H_
#define PLENDA_SYNC_CLI_SPACE_COMMANDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenda {

// The exit status of the command `word` run on `paths`; nothing when this
// platform has no such command.
std::optional<int> run_space_command(std::string_view word, const std::vector<std::string>& paths);

}  // namespace plenda

#endif  // PLENDA_SYNC_CLI_SPACE_COMMANDS_H_
