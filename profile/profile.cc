/*
 * Locates, reads and decodes the connection profile, and derives the sync root folder from the
 * per-user data folder. Decoding goes through a JSON record reader driven by a field table, so the
 * three Provisioning strings are filled by key.
 */
#include "profile/profile.h"

#include "json/record_reader.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace plenda {

namespace {

// The order of this table is the order an array profile's strings are read in.
constexpr json::Field<Provisioning> kProvisioningFields[] = {
    {"instance_url", &Provisioning::instance_url},
    {"token", &Provisioning::token},
    {"display_name", &Provisioning::display_name},
};
const json::RecordType kProvisioning("Provisioning", kProvisioningFields);

}  // namespace

std::string sync_root_path() {
  const char sep = path_separator();
  return local_app_data_dir() + sep + "Plenda" + sep + "HQ";
}

std::string profile_path() {
  // The environment override wins and is used unchanged, before any home folder is consulted.
  if (auto path = env_text("PLENDA_PROFILE")) return *path;
  return join_path(join_path(user_profile_dir(), ".plenda"), "hq.plendaprofile");
}

Result<Provisioning> decode_profile(std::string_view bytes) {
  return json::read_one(bytes, kProvisioning);
}

Result<Provisioning> load_profile(const std::string& path) {
  auto bytes = read_whole_file(path);
  // A missing or unreadable file yields a message naming the path, the system's reason and both
  // ways to supply a profile; decoding errors pass through as the reader gives them.
  if (!bytes) {
    return fail("profil introuvable: " + path + " (" + bytes.error().message() +
                "). Déposez le .plendaprofile à cet emplacement ou pointez PLENDA_PROFILE dessus.");
  }
  return decode_profile(*bytes);
}

}  // namespace plenda
