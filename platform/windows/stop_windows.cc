// Stop requests on Windows: the console's control events (Ctrl-C,
// Ctrl-Break, the window closed, the user logging off, the system shutting
// down), kept in a manual-reset event that every waiter sees.

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/stop.h"

namespace plenda {

namespace {

struct StopState {
  HANDLE requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::once_flag acted_on;
  std::function<void()> on_stop;
};

StopState& state() {
  static StopState* const s = new StopState;  // used by handler threads until the process ends
  return *s;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // Each event comes on a thread the system starts for it; only the first acts.
  std::call_once(state().acted_on, [] {
    SetEvent(state().requested);
    if (state().on_stop) state().on_stop();
  });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: wait here, so the
    // run ends its own way (the system's time limit still applies).
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void watch_stop_requests(std::function<void()> on_stop) {
  state().on_stop = std::move(on_stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return WaitForSingleObject(state().requested, 0) == WAIT_OBJECT_0; }

bool wait_for_stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return WaitForSingleObject(state().requested, INFINITE) == WAIT_OBJECT_0;
  using std::chrono::milliseconds;
  for (;;) {
    // Waited for in steps measured on the steady clock, rounded up so the
    // deadline is never cut short.
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return stop_requested();
    const auto step = std::chrono::ceil<milliseconds>(left).count();
    const DWORD wait = static_cast<DWORD>(std::min<long long>(step, INFINITE - 1));
    if (WaitForSingleObject(state().requested, wait) == WAIT_OBJECT_0) return true;
  }
}

}  // namespace plenda
