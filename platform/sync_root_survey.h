// What a sync root holds, as `plenda-sync status` tells it: whether a
// service serves it, which documents are on disk, and which local changes
// have not reached the server. Reading it never downloads anything.

#ifndef PLENDA_PLATFORM_SYNC_ROOT_SURVEY_H_
#define PLENDA_PLATFORM_SYNC_ROOT_SURVEY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace plenda {

// A local change the server has not received.
struct WaitingFile {
  std::string path;  // relative to the sync root, '/' between names
  bool is_new;       // a file saved in a workspace or folder, no document yet
};

struct SyncRootSurvey {
  bool served = false;                 // a running service answers for the folder
  std::int64_t documents_on_disk = 0;  // hydrated documents
  std::int64_t bytes_on_disk = 0;      // their size
  std::vector<WaitingFile> waiting;    // in path order
};

// Walks the sync-root folder at `path`. Fails when the folder cannot be
// read, or when its service died and left its mount behind.
Result<SyncRootSurvey> survey_sync_root(const std::string& path);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_SYNC_ROOT_SURVEY_H_
