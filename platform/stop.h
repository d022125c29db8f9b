// Requests to stop the running service: SIGINT and SIGTERM on Linux, the
// console's control events on Windows.

#ifndef PLENDA_PLATFORM_STOP_H_
#define PLENDA_PLATFORM_STOP_H_

#include <chrono>
#include <functional>
#include <optional>

namespace plenda {

// Starts watching for stop requests. `on_stop` runs once, at the first
// request, on a thread of its own: it must only ask the work under way to
// end. Call it before the process starts any other thread.
void watch_stop_requests(std::function<void()> on_stop);

// Whether a stop has been requested.
bool stop_requested();

// Waits for a stop request, or until `deadline` when there is one; true when
// a stop was requested. The deadline is on the steady clock, so a process
// suspended meanwhile (Ctrl-Z) does not wait its whole time again.
bool wait_for_stop(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_STOP_H_
