// The sync root on Linux: a FUSE filesystem mounted over the sync-root
// folder. The placeholders are real files in that folder; the daemon reaches
// them through a descriptor kept from before the mount, and never through
// its own mount from a FUSE thread.
//
// What it adds to a plain passthrough filesystem:
// - listing a directory asks the provider for its children first
//   (FETCH_PLACEHOLDERS), and so does a lookup miss in a directory not yet
//   listed since the connection;
// - the first read of a dehydrated file (or a partial write to it) fetches
//   the whole file (FETCH_DATA) on a thread of its own, while every reader
//   waits, interruptibly, for that one download;
// - writes and truncations mark a placeholder not in sync; a plain file
//   renamed over a document placeholder takes its identity;
// - the last release of a file sends a close notification with its
//   absolute path;
// - no other process may change the placeholder attributes: the daemon
//   changes them beneath the mount, through the filesystem object itself.

#ifndef PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_H_
#define PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/cloud_files.h"

namespace plenda::linux_platform {

class SyncRootFs;

// Creates placeholders in the directory `dirfd`; the per-entry results and
// the count created go where Windows puts them. Returns the first failure.
HRESULT create_placeholders(int dirfd, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                            std::uint32_t* created);

// One mounted, connected sync root.
class Connection {
 public:
  // Mounts over `path` (whose folder `dirfd` keeps open) and starts serving.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, int dirfd,
                                                  const CF_CALLBACK_REGISTRATION* table, const void* context,
                                                  CF_CONNECTION_KEY key);
  ~Connection();

  const std::string& path() const;
  int dirfd() const;
  HRESULT execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters);
  // Unmounts (detaching when files are still open) and stops serving.
  HRESULT disconnect();
  // The filesystem itself, for the daemon's own access beneath the mount.
  SyncRootFs& fs();

 private:
  explicit Connection(std::shared_ptr<SyncRootFs> fs);
  std::shared_ptr<SyncRootFs> fs_;
};

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_H_
