// Commands run with administrator rights on behalf of a user.

#ifndef PLENDA_PLATFORM_ELEVATION_H_
#define PLENDA_PLATFORM_ELEVATION_H_

#include "base/error.h"

namespace plenda {

// Makes an elevated command act for the user who asked for it: that user's
// folders, identity (SID) and files, with administrator rights kept for the
// machine-wide registry hive only. On Linux pkexec runs the command as root
// and names the user in PKEXEC_UID; without it, or when not root, the
// process already is the user and nothing changes. On Windows the elevated
// token is the user's own.
Result<void> act_for_requesting_user();

}  // namespace plenda

#endif  // PLENDA_PLATFORM_ELEVATION_H_
