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

}  // namespace plenda

#endif  // PLENDA_TRAY_PLATFORM_H_
