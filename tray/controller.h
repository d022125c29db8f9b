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

// A program the tray started for a user action and watches until it ends.
using ChildId = long;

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
  // Ends the service without waiting for it; reap() collects it later.
  virtual void stop_service() = 0;
  // Starts `program argument` with administrator rights, its output appended
  // to `log`; finished() tells how it ended.
  virtual Result<ChildId> run_elevated(const std::string& program, const std::string& argument,
                                       const std::string& log) = 0;
  // Starts the file manager on `folder`, its output appended to `log`;
  // finished() tells whether it could open it.
  virtual Result<ChildId> open_folder(const std::string& folder, const std::string& log) = 0;
  // Without waiting: nothing while `child` runs; once it has ended, success
  // or the error saying how it failed, and the child is forgotten.
  virtual std::optional<Result<void>> finished(ChildId child) = 0;
  // Collects ended children that nothing waits for (a stopped service), so
  // that none stays a zombie.
  virtual void reap() = 0;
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
  // The event handler: checks the service and the programs started for the
  // user, then handles every queued selection in order. Called again from
  // inside one of its own dialogs, it does nothing: the selections wait in
  // the queue and are handled once the dialog is closed.
  void on_event(std::deque<MenuItem>& selections);
  // While a started program is watched, the handler should run again soon,
  // not three seconds later.
  bool watching() const;

 private:
  // An elevated register or unregister, until its status is known.
  struct Elevation {
    MenuItem item;
    ChildId child;
    bool had_service;
  };

  void check_service();
  void check_children();
  void handle(MenuItem item);
  void elevation_ended(const Elevation& elevation, const Result<void>& status);
  bool profile_exists() const;

  TrayPaths paths_;
  DesktopPort& desktop_;
  ProcessPort& processes_;
  std::string title_;
  bool autostart_at_start_;
  bool quitting_ = false;
  bool handling_ = false;
  std::optional<Elevation> elevation_;
  std::vector<ChildId> openings_;
};

}  // namespace plenda

#endif  // PLENDA_TRAY_CONTROLLER_H_
