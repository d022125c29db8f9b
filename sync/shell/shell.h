// The register and unregister commands.

#ifndef PLENDA_SYNC_SHELL_SHELL_H_
#define PLENDA_SYNC_SHELL_SHELL_H_

#include "base/error.h"

namespace plenda {

Result<void> register_command();
Result<void> unregister_command();

}  // namespace plenda

#endif  // PLENDA_SYNC_SHELL_SHELL_H_
