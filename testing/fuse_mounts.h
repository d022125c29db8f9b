// Cleaning up FUSE mounts after a test, whatever state their daemon is in.

#ifndef PLENDA_TESTING_FUSE_MOUNTS_H_
#define PLENDA_TESTING_FUSE_MOUNTS_H_

#include <optional>
#include <string>

namespace plenda::testing_support {

// Aborts the FUSE connections of every mount at `path` (so that no process
// waits on them any more) and detaches the mounts.
void abort_and_detach_mounts(const std::string& path);

// How many mounts stand at `path`.
int mounts_at(const std::string& path);
// The mount id (as /proc/PID/fdinfo shows it) of the topmost mount at `path`.
std::optional<std::string> top_mount_id_at(const std::string& path);

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_FUSE_MOUNTS_H_
