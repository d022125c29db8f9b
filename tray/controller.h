// The tray's decisions, without Qt: the menu, the event handler, the actions,
// the supervision of the service and the profile import. What needs the
// desktop goes through DesktopPort, so that the controller is tested without
// a display and a Windows tray can reuse it.

#ifndef PLENDA_TRAY_CONTROLLER_H_
#define PLENDA_TRAY_CONTROLLER_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace plenda {

enum class MenuItem { kTitle, kOpen, kImport, kInstall, kUninstall, kAutostart, kQuit };

struct MenuRow {
  bool separator = false;
  MenuItem item = MenuItem::kTitle;
  std::string text;
  bool enabled = true;
};

// The files and programs of the tray.
struct TrayPaths {
  std::string profile_dir;   // ~/.plenda
  std::string profile_file;  // ~/.plenda/hq.plendaprofile
  std::string tray_log;
  std::string serve_log;
  std::string sync_root;
  std::string sync_program;  // plenda-sync beside the tray
  std::string tray_program;  // the tray itself
  std::string autostart_file;
};
TrayPaths tray_paths();

class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  virtual void show_message(const std::string& text) = 0;
  // The chosen file, or nothing when the dialog is cancelled.
  virtual std::optional<std::string> choose_profile_file() = 0;
  virtual void set_item_text(MenuItem item, const std::string& text) = 0;
  virtual void quit(int status) = 0;
};

// The service child and the programs the tray starts.
class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // Starts `program serve` with its output appended to `log`; false when it
  // could not be started.
  virtual bool start_service(const std::string& program, const std::string& log) = 0;
  virtual bool has_service() = 0;
  // Whether the service has ended (it is then forgotten).
  virtual bool service_ended() = 0;
  virtual void stop_service() = 0;
  // Starts `program argument` with administrator rights, not waiting for it.
  virtual Result<void> run_elevated(const std::string& program, const std::string& argument) = 0;
  virtual void open_folder(const std::string& folder) = 0;
};

// The text of the menu's first line, from the profile file.
std::string title_text(const std::string& profile_file);

bool autostart_enabled(const TrayPaths& paths);
Result<void> set_autostart(const TrayPaths& paths, bool on);

// Validates the chosen file as a profile and copies its bytes unchanged to
// the profile file; returns the display name.
Result<std::string> import_profile(DesktopPort& desktop, const TrayPaths& paths);

class TrayController {
 public:
  TrayController(TrayPaths paths, DesktopPort& desktop, ProcessPort& processes);

  std::vector<MenuRow> menu() const;
  // Start-up: the service, when a profile file exists.
  void start();
  // The event handler: checks the service, then handles every queued
  // selection in order.
  void on_event(std::deque<MenuItem>& selections);

  void check_service();

 private:
  void handle(MenuItem item);
  bool profile_exists() const;

  TrayPaths paths_;
  DesktopPort& desktop_;
  ProcessPort& processes_;
  std::string title_;
  bool autostart_at_start_;
  bool quitting_ = false;
};

}  // namespace plenda

#endif  // PLENDA_TRAY_CONTROLLER_H_
