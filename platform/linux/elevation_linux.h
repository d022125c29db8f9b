// Root's rights, taken back for the machine-wide hive by a command that acts
// for a user (see platform/elevation.h).

#ifndef PLENDA_PLATFORM_LINUX_ELEVATION_LINUX_H_
#define PLENDA_PLATFORM_LINUX_ELEVATION_LINUX_H_

namespace plenda::linux_platform {

// While it lives, the process has root's effective identity again when it
// acts for a user; otherwise it changes nothing.
class MachineRights {
 public:
  MachineRights();
  ~MachineRights();
  MachineRights(const MachineRights&) = delete;
  MachineRights& operator=(const MachineRights&) = delete;
};

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_ELEVATION_LINUX_H_
