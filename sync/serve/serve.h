// The serve command: makes the sync root live until stopped.

#ifndef PLENDA_SYNC_SERVE_SERVE_H_
#define PLENDA_SYNC_SERVE_SERVE_H_

#include "base/error.h"

namespace plenda {

Result<void> serve();

}  // namespace plenda

#endif  // PLENDA_SYNC_SERVE_SERVE_H_
