// `plenda-sync status`: what the sync root holds and what waits to go up.

#ifndef PLENDA_SYNC_CLI_STATUS_H_
#define PLENDA_SYNC_CLI_STATUS_H_

#include "base/error.h"

namespace plenda {

// Prints whether a service serves the sync root, the profile's server and
// name, the documents on disk and every local change the server has not
// received. Returns the exit status: 0 when everything is in sync, 1 when
// something waits; an error when the sync root cannot be read.
Result<int> status_command();

}  // namespace plenda

#endif  // PLENDA_SYNC_CLI_STATUS_H_
