// The serve command: makes the sync root live until stopped.

#ifndef PLENDA_SYNC_SERVE_SERVE_H_
#define PLENDA_SYNC_SERVE_SERVE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace plenda {

// Registers and connects the sync root, fills it with the workspaces, then
// serves for PLENDA_SERVE_SECS seconds, or until SIGINT or SIGTERM, and
// disconnects.
Result<void> serve();

// A run duration: an optional "+" and ASCII digits that fit in 64 bits.
// Nothing for anything else (the run is then a daemon).
std::optional<std::uint64_t> parse_serve_secs(const std::optional<std::string>& value);

}  // namespace plenda

#endif  // PLENDA_SYNC_SERVE_SERVE_H_
