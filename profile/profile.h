// The connection profile and where it and the sync root live.
//
// Shared by plenda-sync and plenda-tray, so that both read a profile by the
// same rules.

#ifndef PLENDA_PROFILE_PROFILE_H_
#define PLENDA_PROFILE_PROFILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace plenda {

struct Provisioning {
  std::string instance_url;
  std::string token;  // never printed
  std::string display_name;
};

// The folder that holds the workspaces: the per-user data folder followed
// by "/Plenda/HQ" (plain concatenation).
std::string sync_root_path();

// PLENDA_PROFILE as given, or ".plenda/hq.plendaprofile" in the user's home.
std::string profile_path();

// Decodes profile bytes: a JSON object with the three string keys (others
// ignored) or an array of the three strings in field order. The error's
// message is the reader's, ending with its line and column.
Result<Provisioning> decode_profile(std::string_view bytes);

// Reads and decodes the profile at `path`.
Result<Provisioning> load_profile(const std::string& path);

}  // namespace plenda

#endif  // PLENDA_PROFILE_PROFILE_H_
