/*
 * Finds the mounts at a path by reading /proc/self/mountinfo instead of touching the path, aborts
 * each one's FUSE connection through /sys/fs/fuse/connections, then lazily detaches them. Each
 * entry keeps the mount id and the device minor number, which the code uses as the connection
 * directory's name.
 */
#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "testing/fuse_mounts.h"

namespace plenda::testing_support {

namespace {

struct MountEntry {
  std::string id;
  std::string minor;
};

// /proc/self/mountinfo: id parent major:minor root mount-point ...; read
// without touching the mount itself, which may not answer.
std::vector<MountEntry> mounts_entries_at(const std::string& path) {
  std::vector<MountEntry> entries;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    // The minor is the text after ':' in the major:minor field.
    if (mount_point == path) entries.push_back({id, device.substr(device.find(':') + 1)});
  }
  return entries;
}

}  // namespace

void abort_and_detach_mounts(const std::string& path) {
  const auto entries = mounts_entries_at(path);
  for (const MountEntry& entry : entries) {
    std::ofstream("/sys/fs/fuse/connections/" + entry.minor + "/abort") << "1";
  }
  // One MNT_DETACH per mount found, each call removing the topmost mount still at the path.
  for (std::size_t i = 0; i < entries.size(); ++i) ::umount2(path.c_str(), MNT_DETACH);
}

int mounts_at(const std::string& path) { return static_cast<int>(mounts_entries_at(path).size()); }

std::optional<std::string> top_mount_id_at(const std::string& path) {
  const auto entries = mounts_entries_at(path);
  if (entries.empty()) return std::nullopt;
  // Later mountinfo lines are taken as mounted above earlier ones at the same point.
  return entries.back().id;
}

}  // namespace plenda::testing_support
