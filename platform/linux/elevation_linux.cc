#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/linux/elevation_linux.h"

namespace plenda {

namespace {

// The user the process acts for, once it does. Its real and saved ids stay
// root's, so that MachineRights can take root's rights back.
struct Acting {
  uid_t uid;
  gid_t gid;
};
std::optional<Acting> acting;

// The uid in PKEXEC_UID: digits only.
std::optional<uid_t> requesting_uid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || value != static_cast<uid_t>(value)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

}  // namespace

Result<void> act_for_requesting_user() {
  const char* asked = std::getenv("PKEXEC_UID");
  if (asked == nullptr || ::geteuid() != 0) return {};
  const auto uid = requesting_uid(asked);
  if (!uid) return fail("PKEXEC_UID invalide : " + std::string(asked));

  // The user's entry in the password database: home, group and name.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int error = 0;
  while ((error = ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) return fail(os_error(error).wrap("utilisateur " + std::to_string(*uid) + " introuvable"));
  if (found == nullptr) return fail("utilisateur " + std::to_string(*uid) + " introuvable");

  // Every per-user path derives from the user's home; pkexec gave root's.
  ::setenv("HOME", entry.pw_dir, 1);
  ::setenv("USER", entry.pw_name, 1);
  ::setenv("LOGNAME", entry.pw_name, 1);
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "USERPROFILE"}) ::unsetenv(name);
  if (*uid == 0) return {};

  // Act as the user, so that what is written in the home is the user's and
  // the kernel checks the user's rights there; root's stay in the saved ids.
  if (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setegid(entry.pw_gid) != 0 || ::seteuid(*uid) != 0) {
    return fail(last_os_error());
  }
  acting = Acting{*uid, entry.pw_gid};
  return {};
}

namespace linux_platform {

MachineRights::MachineRights() {
  if (!acting) return;
  // Failures leave the user's rights, and the write then fails on its own.
  (void)::seteuid(0);
  (void)::setegid(0);
}

MachineRights::~MachineRights() {
  if (!acting) return;
  if (::setegid(acting->gid) != 0 || ::seteuid(acting->uid) != 0) std::abort();  // never go on as root
}

}  // namespace linux_platform

}  // namespace plenda
