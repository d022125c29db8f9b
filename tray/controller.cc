/*
 * Drives the tray: it builds the paths and the menu and turns each selected item into a folder
 * opening, a profile import, an elevated register or unregister, a start-at-login toggle or a
 * quit, all through the DesktopPort and ProcessPort it is given. on_event does the periodic work:
 * it restarts an ended service, collects finished openings and the elevated command, then handles
 * queued selections. One elevated command is tracked at a time, and selections stay queued while
 * it runs or while a dialog's nested loop re-enters on_event. Failures in handling are shown as
 * messages to the user rather than returned.
 */
#include "tray/controller.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/user_dirs.h"
#include "platform/words.h"
#include "profile/profile.h"
#include "tray/platform.h"

namespace plenda {

namespace {

// The item's text for the state of start at login: a check mark when on.
std::string autostart_text(bool on) {
  // When on, the platform's item word is followed by " ✓".
  return std::string(kPlatformWords.autostart_item) + (on ? " ✓" : "");
}

// Paths are UTF-8 text; std::filesystem takes them as such on every platform.
std::filesystem::path fs_path(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

}  // namespace

// The profile, both logs and the profile folder all sit in .plenda under the user's profile
// folder.
TrayPaths tray_paths() {
  TrayPaths p;
  p.profile_dir = join_path(user_profile_dir(), ".plenda");
  p.profile_file = join_path(p.profile_dir, "hq.plendaprofile");
  p.tray_log = join_path(p.profile_dir, "tray.log");
  p.serve_log = join_path(p.profile_dir, "serve.log");
  p.sync_root = sync_root_path();
  p.tray_program = own_executable();
  // Beside the tray; the bare name, left to the search rules, when the
  // tray's folder is unknown.
  const std::filesystem::path folder = fs_path(p.tray_program).parent_path();
  const std::u8string folder_text = folder.u8string();
  // The folder is empty when own_executable() has no directory part.
  p.sync_program = folder.empty() ? sync_program_name()
                                  : join_path(std::string(folder_text.begin(), folder_text.end()), sync_program_name());
  p.autostart_file = autostart_file();
  return p;
}

std::string title_text(const std::string& profile_file) {
  auto profile = read_whole_file(profile_file);
  if (profile) {
    // An unreadable or undecodable profile gives the same title as no profile.
    if (auto decoded = decode_profile(*profile)) return "Plenda — " + decoded->display_name;
  }
  return "Plenda — aucun profil";
}

Result<std::string> import_profile(DesktopPort& desktop, const TrayPaths& paths) {
  const auto chosen = desktop.choose_profile_file();
  // A cancelled choice becomes an error, which the caller shows as "Import impossible : import
  // annulé".
  if (!chosen) return fail("import annulé");
  auto bytes = read_whole_file(*chosen);
  if (!bytes) return fail(std::move(bytes.error()));
  // Decoded before anything is written, so an invalid file never replaces the current profile.
  auto profile = decode_profile(*bytes);
  if (!profile) return fail(std::move(profile.error()));
  std::error_code error;
  std::filesystem::create_directories(fs_path(paths.profile_dir), error);
  if (error) return fail(os_error(error.value()));
  // The profile holds the token: readable by its owner only, and replaced
  // whole, so that a failed write never leaves half a profile.
  if (auto written = write_file_atomically(paths.profile_file, *bytes, 0600); !written) {
    return fail(std::move(written.error()));
  }
  // The display name, used in the confirmation message.
  return profile->display_name;
}

// The title and the start-at-login state are read once here; menu() shows these values, and later
// toggles update the item through set_item_text.
TrayController::TrayController(TrayPaths paths, DesktopPort& desktop, ProcessPort& processes)
    : paths_(std::move(paths)),
      desktop_(desktop),
      processes_(processes),
      title_(title_text(paths_.profile_file)),
      autostart_at_start_(autostart_enabled(paths_)) {}

// Rows given only true carry no item and separate the groups.
std::vector<MenuRow> TrayController::menu() const {
  return {
      {false, MenuItem::kTitle, title_, false},
      {true},
      {false, MenuItem::kOpen, kPlatformWords.open_sync_root_item},
      {true},
      {false, MenuItem::kImport, "Importer un profil .plendaprofile…"},
      {false, MenuItem::kInstall, "Installer l'intégration (admin)"},
      {false, MenuItem::kUninstall, "Désinstaller l'intégration"},
      {true},
      {false, MenuItem::kAutostart, autostart_text(autostart_at_start_)},
      {true},
      {false, MenuItem::kQuit, "Quitter"},
  };
}

bool TrayController::profile_exists() const {
  std::error_code error;
  return std::filesystem::exists(fs_path(paths_.profile_file), error);
}

void TrayController::start() {
  if (profile_exists()) processes_.start_service(paths_.sync_program, paths_.serve_log);
}

void TrayController::check_service() {
  processes_.reap();
  // Nothing to do until a started service has ended; without a profile it is not restarted.
  if (!processes_.has_service() || !processes_.service_ended()) return;
  // Restarted whatever its exit status, as long as a profile exists.
  if (profile_exists()) processes_.start_service(paths_.sync_program, paths_.serve_log);
}

// True while an elevated command or any folder opening is still outstanding.
bool TrayController::watching() const { return elevation_.has_value() || !openings_.empty(); }

void TrayController::check_children() {
  // finished() is empty while a child runs; finished children leave the list, and a failed one is
  // reported.
  std::erase_if(openings_, [&](ChildId child) {
    auto status = processes_.finished(child);
    if (status && !*status) desktop_.show_message("Ouverture impossible : " + status->error().message());
    return status.has_value();
  });
  if (!elevation_) return;
  auto status = processes_.finished(elevation_->child);
  if (!status) return;
  // Copied and cleared before elevation_ended runs, so the controller no longer waits on it and
  // the loop in on_event may go on with queued selections.
  const Elevation ended = *elevation_;
  elevation_.reset();
  elevation_ended(ended, *status);
}

void TrayController::on_event(std::deque<MenuItem>& selections) {
  // A dialog's own event loop calls back in here; the check and the
  // selections wait until the dialog is closed.
  if (handling_) return;
  // Set for the whole pass, which covers dialogs opened from handle().
  handling_ = true;
  check_service();
  check_children();
  // While an elevated command runs, selections wait for its outcome, as they
  // wait behind a dialog.
  while (!selections.empty() && !quitting_ && !elevation_) {
    const MenuItem item = selections.front();
    selections.pop_front();
    handle(item);
  }
  handling_ = false;
}

void TrayController::elevation_ended(const Elevation& elevation, const Result<void>& status) {
  // A successful install starts the service only if none is running.
  if (elevation.item == MenuItem::kInstall) {
    if (!status) return desktop_.show_message("Installation impossible : " + status.error().message());
    if (!processes_.has_service()) processes_.start_service(paths_.sync_program, paths_.serve_log);
    return desktop_.show_message(kPlatformWords.installed_message);
  }
  if (!status) {
    // Nothing was removed: the service stopped for the removal runs again.
    if (elevation.had_service && !processes_.has_service() && profile_exists()) {
      processes_.start_service(paths_.sync_program, paths_.serve_log);
    }
    return desktop_.show_message("Désinstallation impossible : " + status.error().message());
  }
  desktop_.show_message("Intégration désinstallée.");
}

void TrayController::handle(MenuItem item) {
  switch (item) {
    case MenuItem::kQuit:
      // The service is stopped first; quitting_ then ends the selection loop and desktop_.quit
      // ends the tray.
      processes_.stop_service();
      quitting_ = true;
      desktop_.quit(0);
      return;
    case MenuItem::kOpen: {
      auto started = processes_.open_folder(paths_.sync_root, paths_.tray_log);
      if (!started) return desktop_.show_message("Ouverture impossible : " + started.error().message());
      openings_.push_back(*started);
      return;
    }
    case MenuItem::kImport: {
      auto imported = import_profile(desktop_, paths_);
      desktop_.show_message(imported ? "Profil « " + *imported + " » importé.\nInstallez l'intégration pour terminer."
                                     : "Import impossible : " + imported.error().message());
      return;
    }
    case MenuItem::kInstall: {
      auto started = processes_.run_elevated(paths_.sync_program, "register", paths_.tray_log);
      if (!started) return desktop_.show_message("Installation impossible : " + started.error().message());
      elevation_ = Elevation{item, *started, false};
      return;
    }
    case MenuItem::kUninstall: {
      // Recorded before the stop, so a failed uninstall knows whether to restart the service.
      const bool had_service = processes_.has_service();
      processes_.stop_service();
      auto started = processes_.run_elevated(paths_.sync_program, "unregister", paths_.tray_log);
      if (!started) {
        // A failed launch goes through the same path as a failed unregister, with child 0 standing
        // for no child.
        elevation_ended({item, 0, had_service}, fail(std::move(started.error())));
        return;
      }
      elevation_ = Elevation{item, *started, had_service};
      return;
    }
    case MenuItem::kAutostart: {
      // Read from disk, not from autostart_at_start_, so repeated toggles alternate.
      const bool on = !autostart_enabled(paths_);
      if (auto set = set_autostart(paths_, on); !set) {
        return desktop_.show_message("Réglage impossible : " + set.error().message());
      }
      desktop_.set_item_text(MenuItem::kAutostart, autostart_text(on));
      return;
    }
    case MenuItem::kTitle:
      return;
  }
}

}  // namespace plenda
