// For the tray's tests under Wine (scripts/test-windows), never shipped:
//   serve           stands in for plenda-sync.exe: says which run it is on
//                   standard output and error, then runs until ended;
//   select N        chooses menu item N (MenuItem's number) of the running tray;
//   kill PID        ends process PID, as a user would from outside;
//   ended PID       exit status 0 when process PID has ended, 1 while it runs.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int serve() {
  const unsigned long pid = GetCurrentProcessId();
  std::printf("run serve %lu\n", pid);
  std::fflush(stdout);
  std::fprintf(stderr, "err %lu\n", pid);
  std::fflush(stderr);
  Sleep(INFINITE);
  return 0;
}

int select(UINT item) {
  // The tray's window is a message-only window of class "PlendaTray".
  HWND tray = FindWindowExW(HWND_MESSAGE, nullptr, L"PlendaTray", nullptr);
  if (tray == nullptr) return 2;
  return PostMessageW(tray, WM_COMMAND, 1000 + item, 0) ? 0 : 2;
}

int kill(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return 2;
  const BOOL ended = TerminateProcess(process, 1);
  CloseHandle(process);
  return ended ? 0 : 2;
}

int ended(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return 0;  // no such process any more
  const DWORD state = WaitForSingleObject(process, 0);
  CloseHandle(process);
  return state == WAIT_OBJECT_0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return serve();
  if (argc < 3) return 2;
  const auto number = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  if (command == "select") return select(number);
  if (command == "kill") return kill(number);
  if (command == "ended") return ended(number);
  return 2;
}
