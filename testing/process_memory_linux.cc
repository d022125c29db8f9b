#include "testing/process_memory.h"

#include <fstream>
#include <string>

namespace plenda::testing_support {

namespace {

// A "Name:  N kB" line of /proc/PID/status, in MiB.
long status_mib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1) / 1024;
  }
  return -1;
}

}  // namespace

long rss_mib(pid_t pid) { return status_mib(pid, "VmRSS"); }
long peak_rss_mib(pid_t pid) { return status_mib(pid, "VmHWM"); }

}  // namespace plenda::testing_support
