// For the tray's tests under Wine (scripts/test-windows), never shipped:
//   serve           stands in for plenda-sync.exe: says which run it is on
//                   standard output and error, then runs until ended;
//   select N        chooses menu item N (MenuItem's number) of the running tray;
//   kill PID        ends process PID, as a user would from outside;
//   ended PID       exit status 0 when process PID has ended, 1 while it runs;
//   box             waits up to 10 s for a message box captioned "Plenda",
//                   prints its text and closes it (status 1: none came);
//   box-open        only waits for it.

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

// The box's text: its longest static control (the icon's is empty).
BOOL CALLBACK longest_text(HWND control, LPARAM found) {
  wchar_t text[1024];
  wchar_t kind[16];
  GetClassNameW(control, kind, 16);
  const int n = GetWindowTextW(control, text, 1024);
  auto* longest = reinterpret_cast<std::wstring*>(found);
  if (lstrcmpiW(kind, L"Static") == 0 && static_cast<std::size_t>(n) > longest->size()) longest->assign(text, n);
  return TRUE;
}

int box(bool close) {
  for (int i = 0; i < 100; ++i) {
    HWND found = FindWindowW(L"#32770", L"Plenda");
    if (found != nullptr && !close) return 0;
    if (found != nullptr) {
      std::wstring text;
      EnumChildWindows(found, longest_text, reinterpret_cast<LPARAM>(&text));
      std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr,
                                                                    nullptr)), '\0');
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
      std::fputs(utf8.c_str(), stdout);
      PostMessageW(found, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return serve();
  if (command == "box" || command == "box-open") return box(command == "box");
  if (argc < 3) return 2;
  const auto number = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  if (command == "select") return select(number);
  if (command == "kill") return kill(number);
  if (command == "ended") return ended(number);
  return 2;
}
