#include "sync/cli/space_commands.h"

namespace plenda {

// Explorer's own "Free up space" and "Always keep on this device" do this on Windows.
std::optional<int> run_space_command(std::string_view, const std::vector<std::string>&) { return std::nullopt; }

}  // namespace plenda
