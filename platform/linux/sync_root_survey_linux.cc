#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/placeholder_attributes.h"
#include "platform/linux/sync_root_mount.h"
#include "platform/sync_root_survey.h"

namespace plenda {

namespace {

namespace fs = std::filesystem;
using linux_platform::PlaceholderAttributes;

Error unreadable(const fs::path& path, const std::error_code& error) {
  return os_error(error.value()).wrap("lecture impossible : " + path.string());
}

// One folder and everything under it. Only stat and the attributes are
// read: neither downloads a document, through a live mount or not.
Result<void> survey_folder(const fs::path& root, const fs::path& folder, bool is_placeholder_folder,
                           SyncRootSurvey& survey) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail(unreadable(folder, error));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path path = entries->path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(unreadable(path, std::error_code(errno, std::system_category())));
    std::optional<PlaceholderAttributes> state =
        S_ISLNK(st.st_mode) ? std::nullopt : linux_platform::read_attributes(path.string());
    if (S_ISDIR(st.st_mode)) {
      if (auto done = survey_folder(root, path, state.has_value(), survey); !done) return done;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string relative = path.lexically_relative(root).string();
    if (!state) {
      // Write-back creates a document for a file saved in a workspace or a
      // folder; anywhere else a plain file stays local.
      if (is_placeholder_folder) survey.waiting.push_back({relative, true});
      continue;
    }
    // A live service has taken them in already; through its mount a
    // dehydrated file shows its document's size, not the stored one.
    if (!survey.served) state = linux_platform::with_offline_changes(*state, st);
    if (state->hydrated) {
      ++survey.documents_on_disk;
      survey.bytes_on_disk += st.st_size;
    }
    if (!state->in_sync) survey.waiting.push_back({relative, false});
  }
  if (error) return fail(unreadable(folder, error));
  return {};
}

}  // namespace

Result<SyncRootSurvey> survey_sync_root(const std::string& path) {
  SyncRootSurvey survey;
  switch (linux_platform::fuse_mount_state(path)) {
    case linux_platform::MountState::kStale:
      return fail("le service de " + path +
                  " s'est arrêté sans libérer le dossier ; relancez « plenda-sync serve ».");
    case linux_platform::MountState::kLive:
      survey.served = true;
      break;
    case linux_platform::MountState::kNone:
      break;
  }
  if (auto done = survey_folder(path, path, false, survey); !done) return fail(std::move(done.error()));
  std::sort(survey.waiting.begin(), survey.waiting.end(),
            [](const WaitingFile& a, const WaitingFile& b) { return a.path < b.path; });
  return survey;
}

}  // namespace plenda
