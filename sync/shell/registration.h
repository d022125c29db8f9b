// Registration of the sync root with the platform.

#ifndef PLENDA_SYNC_SHELL_REGISTRATION_H_
#define PLENDA_SYNC_SHELL_REGISTRATION_H_

#include <string>

#include "platform/cloud_files.h"

namespace plenda {

// Registers (or refreshes) the sync root at `path` with full hydration and
// population; prints "OK: sync root cfapi « Plenda » enregistré -> {path}"
// on success. Returns the platform's HRESULT.
HRESULT register_sync_root(CloudFiles& platform, const std::string& path);

}  // namespace plenda

#endif  // PLENDA_SYNC_SHELL_REGISTRATION_H_
