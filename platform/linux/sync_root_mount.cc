/*
 * Finds, probes and removes the FUSE mount at a path. fuse_mount_device scans /proc/self/mountinfo
 * for entries whose unescaped mount point equals the path and whose type is FUSE, keeping the
 * device of the last match. fuse_mount_state adds a statfs probe to tell absent, live and stale
 * apart, and detach_stale_mount unmounts only in the stale case. unmount moves to a lazy detach
 * when the mount is busy, or to fusermount3 when permission is refused. abort_connection writes to
 * the fusectl abort file named by the device's minor number.
 */
#include "platform/linux/sync_root_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace plenda::linux_platform {

namespace {

// Mount points in the mount table escape space, tab, newline and backslash as octal.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        // An escape is a backslash plus three octal digits: "\040" gives 32, a space.
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

int run_command(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH; a spawn failure returns -1, as does a child killed by a signal.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<dev_t> fuse_mount_device(const std::string& path) {
  // "36 35 0:52 / /home/u/Plenda/HQ rw,nosuid - fuse.plenda plenda rw,…"
  std::ifstream table("/proc/self/mountinfo");
  std::optional<dev_t> device;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point;
    fields >> id >> parent >> numbers >> root >> mount_point;
    // Optional fields sit between the mount point and " - ", so the type is read after that
    // separator.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos || unescape_mount_point(mount_point) != path) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    rest >> type;
    // Takes "fuse" and any "fuse.<subtype>", such as "fuse.plenda".
    if (type != "fuse" && type.rfind("fuse.", 0) != 0) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    device = makedev(major_number, minor_number);  // the last one is on top
  }
  return device;
}

MountState fuse_mount_state(const std::string& path) {
  if (!fuse_mount_device(path)) return MountState::kNone;
  // statfs asks the filesystem itself, and costs its service nothing.
  struct statfs st;
  // Only ENOTCONN means stale; any other statfs failure still counts as live.
  if (::statfs(path.c_str(), &st) != 0 && errno == ENOTCONN) return MountState::kStale;
  return MountState::kLive;
}

void unmount(const std::string& path) {
  if (::umount2(path.c_str(), 0) == 0) return;
  if (errno == EBUSY) {
    ::umount2(path.c_str(), MNT_DETACH);
    return;
  }
  if (errno == EPERM || errno == EACCES) {  // not root: the setuid helper may
    if (run_command({"fusermount3", "-u", "-q", path}) == 0) return;
    run_command({"fusermount3", "-u", "-q", "-z", path});
  }
}

void abort_connection(dev_t device) {
  // The control filesystem is mounted when missing, where the system lets us.
  const std::string directory = "/sys/fs/fuse/connections";
  // Device 0:52 gives /sys/fs/fuse/connections/52/abort.
  const std::string abort_file = directory + "/" + std::to_string(minor(device)) + "/abort";
  int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  // Mounting fusectl is tried only when the abort file is missing, never on other errors.
  if (fd < 0 && errno == ENOENT && ::mount("fusectl", directory.c_str(), "fusectl", 0, nullptr) == 0) {
    fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

bool detach_stale_mount(const std::string& path) {
  // Returns false both when nothing is mounted and when the mount is live.
  if (fuse_mount_state(path) != MountState::kStale) return false;
  unmount(path);
  return true;
}

}  // namespace plenda::linux_platform
