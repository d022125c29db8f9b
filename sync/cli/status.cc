/*
 * Prints the sync root's state: the folder, whether a service serves it, the profile's name and
 * server, what is on disk, and each file waiting to go up. Only failing to survey the root is an
 * error. An unreadable profile is reported on standard error and the report goes on.
 */
#include "sync/cli/status.h"

#include <string>

#include "base/console.h"
#include "platform/sync_root_survey.h"
#include "profile/profile.h"

namespace plenda {

namespace {

// "1 document", "3 documents".
std::string count(std::int64_t n, const std::string& noun) {
  // Plural only above one, so 0 gives "0 document".
  return std::to_string(n) + " " + noun + (n > 1 ? "s" : "");
}

}  // namespace

Result<int> status_command() {
  const std::string path = sync_root_path();
  auto survey = survey_sync_root(path);
  if (!survey) return fail(std::move(survey.error()));

  out_line("Dossier: " + path);
  out_line(survey->served ? "Service: actif" : "Service: aucun service ne sert ce dossier");
  // Only the server and the name: the token stays in the profile.
  if (auto profile = load_profile(profile_path())) {
    out_line("Profil: " + profile->display_name + " <" + profile->instance_url + ">");
  } else {
    err_line(profile.error().one_line());
  }
  out_line("Sur le disque: " + count(survey->documents_on_disk, "document") + ", " +
           count(survey->bytes_on_disk, "octet"));
  if (survey->waiting.empty()) {
    out_line("Tout est synchronisé.");
    return 0;
  }
  out_line("En attente d'envoi au serveur: " + count(static_cast<std::int64_t>(survey->waiting.size()), "fichier"));
  for (const WaitingFile& file : survey->waiting) {
    out_line(std::string(file.is_new ? "    nouveau  " : "    modifié  ") + file.path);
  }
  // Status 1 here reports waiting changes, not a failure.
  return 1;
}

}  // namespace plenda
