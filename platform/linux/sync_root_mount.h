// The FUSE mount over the sync-root folder, as the rest of the system sees
// it: found in the mount table, probed, detached.

#ifndef PLENDA_PLATFORM_LINUX_SYNC_ROOT_MOUNT_H_
#define PLENDA_PLATFORM_LINUX_SYNC_ROOT_MOUNT_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace plenda::linux_platform {

// The device of the newest FUSE mount at `path`, read from the mount table
// (without entering the mount); nothing when there is none.
std::optional<dev_t> fuse_mount_device(const std::string& path);

enum class MountState {
  kNone,   // no FUSE mount at the path
  kLive,   // a running service answers it
  kStale,  // its service died: every access fails with ENOTCONN
};
MountState fuse_mount_state(const std::string& path);

// Unmounts `path`: plainly first, then by detaching it when it is busy.
void unmount(const std::string& path);

// Ends a FUSE connection at once: every pending and future request fails.
void abort_connection(dev_t device);

// Detaches a mount left at `path` by a process that died; true if there was one.
bool detach_stale_mount(const std::string& path);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_SYNC_ROOT_MOUNT_H_
