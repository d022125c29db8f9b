#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "testing/fuse_mounts.h"

namespace plenda::testing_support {

void abort_and_detach_mounts(const std::string& path) {
  // /proc/self/mountinfo: id parent major:minor root mount-point ...; read
  // without touching the mount itself, which may not answer.
  std::vector<std::string> minors;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == path) minors.push_back(device.substr(device.find(':') + 1));
  }
  for (const std::string& minor : minors) {
    std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
  }
  for (std::size_t i = 0; i < minors.size(); ++i) ::umount2(path.c_str(), MNT_DETACH);
}

}  // namespace plenda::testing_support
