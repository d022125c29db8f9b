// What the tray needs from the operating system besides the desktop.

#ifndef PLENDA_TRAY_PLATFORM_H_
#define PLENDA_TRAY_PLATFORM_H_

#include <memory>
#include <string>

#include "tray/controller.h"

namespace plenda {

// Appends a line to the tray log; failures are silent.
void log_line(const TrayPaths& paths, const std::string& text);

// Takes the machine-wide one-instance lock, held until the process ends
// (the kernel releases it, even on SIGKILL); false when another instance
// holds it.
bool take_single_instance_lock();

std::unique_ptr<ProcessPort> make_process_port();

// The running tray's own path; empty when the system cannot say.
std::string own_executable();
// The sync program's file name, looked for beside the tray.
std::string sync_program_name();
// The file whose presence means "start with the desktop"; empty where that
// is no file (Windows keeps a Run value).
std::string autostart_file();

}  // namespace plenda

#endif  // PLENDA_TRAY_PLATFORM_H_
