#include "tray/controller.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/files.h"
#include "profile/profile.h"

namespace plenda {

namespace {

constexpr const char* kAutostartOn = "Démarrer avec Windows ✓";
constexpr const char* kAutostartOff = "Démarrer avec Windows";

}  // namespace

std::string title_text(const std::string& profile_file) {
  auto profile = read_whole_file(profile_file);
  if (profile) {
    if (auto decoded = decode_profile(*profile)) return "Plenda — " + decoded->display_name;
  }
  return "Plenda — aucun profil";
}

Result<std::string> import_profile(DesktopPort& desktop, const TrayPaths& paths) {
  const auto chosen = desktop.choose_profile_file();
  if (!chosen) return fail("import annulé");
  auto bytes = read_whole_file(*chosen);
  if (!bytes) return fail(std::move(bytes.error()));
  auto profile = decode_profile(*bytes);
  if (!profile) return fail(std::move(profile.error()));
  std::error_code error;
  std::filesystem::create_directories(paths.profile_dir, error);
  if (error) return fail(os_error(error.value()));
  // The profile holds the token: readable by its owner only, and replaced
  // whole, so that a failed write never leaves half a profile.
  if (auto written = write_file_atomically(paths.profile_file, *bytes, 0600); !written) {
    return fail(std::move(written.error()));
  }
  return profile->display_name;
}

TrayController::TrayController(TrayPaths paths, DesktopPort& desktop, ProcessPort& processes)
    : paths_(std::move(paths)),
      desktop_(desktop),
      processes_(processes),
      title_(title_text(paths_.profile_file)),
      autostart_at_start_(autostart_enabled(paths_)) {}

std::vector<MenuRow> TrayController::menu() const {
  return {
      {false, MenuItem::kTitle, title_, false},
      {true},
      {false, MenuItem::kOpen, "Ouvrir dans l'Explorateur"},
      {true},
      {false, MenuItem::kImport, "Importer un profil .plendaprofile…"},
      {false, MenuItem::kInstall, "Installer l'intégration (admin)"},
      {false, MenuItem::kUninstall, "Désinstaller l'intégration"},
      {true},
      {false, MenuItem::kAutostart, autostart_at_start_ ? kAutostartOn : kAutostartOff},
      {true},
      {false, MenuItem::kQuit, "Quitter"},
  };
}

bool TrayController::profile_exists() const {
  struct stat st;
  return ::stat(paths_.profile_file.c_str(), &st) == 0;
}

void TrayController::start() {
  if (profile_exists()) processes_.start_service(paths_.sync_program, paths_.serve_log);
}

void TrayController::check_service() {
  if (!processes_.has_service() || !processes_.service_ended()) return;
  // Restarted whatever its exit status, as long as a profile exists.
  if (profile_exists()) processes_.start_service(paths_.sync_program, paths_.serve_log);
}

void TrayController::on_event(std::deque<MenuItem>& selections) {
  check_service();
  while (!selections.empty() && !quitting_) {
    const MenuItem item = selections.front();
    selections.pop_front();
    handle(item);
  }
}

void TrayController::handle(MenuItem item) {
  switch (item) {
    case MenuItem::kQuit:
      processes_.stop_service();
      quitting_ = true;
      desktop_.quit(0);
      return;
    case MenuItem::kOpen:
      processes_.open_folder(paths_.sync_root);
      return;
    case MenuItem::kImport: {
      auto imported = import_profile(desktop_, paths_);
      desktop_.show_message(imported ? "Profil « " + *imported + " » importé.\nInstallez l'intégration pour terminer."
                                     : "Import impossible : " + imported.error().message());
      return;
    }
    case MenuItem::kInstall: {
      auto launched = processes_.run_elevated(paths_.sync_program, "register");
      if (!launched) return desktop_.show_message("Installation impossible : " + launched.error().message());
      if (!processes_.has_service()) processes_.start_service(paths_.sync_program, paths_.serve_log);
      desktop_.show_message("Intégration installée. « Plenda » apparaît dans l'Explorateur.");
      return;
    }
    case MenuItem::kUninstall: {
      processes_.stop_service();
      auto launched = processes_.run_elevated(paths_.sync_program, "unregister");
      desktop_.show_message(launched ? "Intégration désinstallée."
                                     : "Désinstallation impossible : " + launched.error().message());
      return;
    }
    case MenuItem::kAutostart: {
      const bool on = !autostart_enabled(paths_);
      if (auto set = set_autostart(paths_, on); !set) {
        return desktop_.show_message("Réglage impossible : " + set.error().message());
      }
      desktop_.set_item_text(MenuItem::kAutostart, on ? kAutostartOn : kAutostartOff);
      return;
    }
    case MenuItem::kTitle:
      return;
  }
}

}  // namespace plenda
