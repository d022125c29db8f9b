#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <map>

#include "platform/files.h"
#include "platform/user_dirs.h"
#include "platform/windows/wide.h"
#include "tray/platform.h"

namespace plenda {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Plenda";
// FILE_GENERIC_WRITE without FILE_WRITE_DATA: every write lands at the end.
constexpr DWORD kAppendOnly = 0x120114;

// The running executable's path; nothing when Windows cannot say.
std::optional<std::wstring> own_executable_wide() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void create_parent_folders(const std::string& file) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(windows::to_wide(file)).parent_path(), ignored);
}

// The file opened for appending, shared with every other reader and writer;
// with `inheritable`, a child can write to it.
HANDLE open_for_appending(const std::string& file, bool inheritable) {
  create_parent_folders(file);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable ? TRUE : FALSE};
  return CreateFileW(windows::to_wide(file).c_str(), kAppendOnly, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A command line argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

class WindowsProcesses final : public ProcessPort {
 public:
  ~WindowsProcesses() override {
    for (auto& [child, process] : watched_) {
      if (process != nullptr) CloseHandle(process);
    }
  }

  bool start_service(const std::string& program, const std::string& log) override {
    create_parent_folders(log);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Output and errors appended to the log; without it, the output is lost.
    HANDLE out = open_for_appending(log, true);
    HANDLE err = nullptr;
    const bool redirected = out != INVALID_HANDLE_VALUE &&
                            DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, TRUE,
                                            DUPLICATE_SAME_ACCESS);
    if (redirected) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = out;
      startup.hStdError = err;
    }
    const std::wstring wide_program = windows::to_wide(program);
    std::wstring command = quoted(wide_program) + L" serve";  // CreateProcessW may write into it
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessW(wide_program.c_str(), command.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != nullptr) CloseHandle(err);
    if (!created) return false;
    CloseHandle(process.hThread);
    service_ = process.hProcess;
    return true;
  }

  bool has_service() override { return service_ != nullptr; }

  bool service_ended() override {
    if (service_ == nullptr || WaitForSingleObject(service_, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(service_);
    service_ = nullptr;
    return true;
  }

  // Not waited for: the process ends on its own.
  void stop_service() override {
    if (service_ == nullptr) return;
    TerminateProcess(service_, 1);
    CloseHandle(service_);
    service_ = nullptr;
  }

  // The shell's "runas" verb; the elevated process cannot write into the
  // user's log, so `log` stays unused here.
  Result<ChildId> run_elevated(const std::string& program, const std::string& argument,
                               const std::string&) override {
    const std::wstring wide_program = windows::to_wide(program), wide_argument = windows::to_wide(argument);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = wide_program.c_str();
    info.lpParameters = wide_argument.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      // hInstApp holds the code ShellExecuteW would have returned (32 or less).
      const auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
      return fail("ShellExecute runas a échoué (code " + std::to_string(code) + ")");
    }
    const ChildId child = ++last_child_;
    watched_[child] = info.hProcess;  // none when the shell hands the start to another process
    meaning_[child] = "« " + windows::from_wide_lossy(std::filesystem::path(wide_program).filename().wstring()) +
                      " " + argument + " » a échoué (code ";
    return child;
  }

  Result<ChildId> open_folder(const std::string& folder, const std::string&) override {
    const std::wstring wide_folder = windows::to_wide(folder);
    if (GetFileAttributesW(wide_folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return fail(folder + " : " + last_os_error().message());
    }
    std::wstring command = L"explorer.exe " + quoted(wide_folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return fail("explorer.exe : " + last_os_error().message());
    }
    // Explorer's exit code says nothing about the folder: started is done.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const ChildId child = ++last_child_;
    watched_[child] = nullptr;
    return child;
  }

  std::optional<Result<void>> finished(ChildId child) override {
    auto it = watched_.find(child);
    if (it == watched_.end()) return fail("processus inconnu");
    HANDLE process = it->second;
    Result<void> outcome;
    if (process != nullptr) {
      if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
      DWORD code = 0;
      if (!GetExitCodeProcess(process, &code)) {
        outcome = fail(last_os_error());
      } else if (code != 0) {
        outcome = fail(meaning_[child] + std::to_string(code) + ")");
      }
      CloseHandle(process);
    }
    watched_.erase(it);
    meaning_.erase(child);
    return outcome;
  }

  // Handles are closed as soon as a child is forgotten: nothing to collect.
  void reap() override {}

 private:
  HANDLE service_ = nullptr;
  ChildId last_child_ = 0;
  std::map<ChildId, HANDLE> watched_;
  std::map<ChildId, std::string> meaning_;
};

}  // namespace

std::string own_executable() {
  const auto exe = own_executable_wide();
  return exe ? windows::from_wide_lossy(*exe) : std::string();
}

std::string sync_program_name() { return "plenda-sync.exe"; }

// Start with Windows is the Run value, not a file.
std::string autostart_file() { return {}; }

bool autostart_enabled(const TrayPaths&) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  const LSTATUS read = RegQueryValueExW(key, kRunValue, nullptr, &type, nullptr, nullptr);
  RegCloseKey(key);
  return read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ);
}

Result<void> set_autostart(const TrayPaths&, bool on) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return fail(os_error(static_cast<int>(status)));
  if (!on) {
    RegDeleteValueW(key, kRunValue);  // a missing value is fine
    RegCloseKey(key);
    return {};
  }
  const auto exe = own_executable_wide();
  if (!exe) {
    Error error = last_os_error();
    RegCloseKey(key);
    return fail(std::move(error));
  }
  // The path as text, anything that is not Unicode replaced by U+FFFD.
  const std::wstring path = windows::to_wide(windows::from_wide_lossy(*exe));
  status = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return fail(os_error(static_cast<int>(status)));
  return {};
}

void log_line(const TrayPaths& paths, const std::string& text) {
  HANDLE file = open_for_appending(paths.tray_log, false);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

bool take_single_instance_lock() {
  // Kept open until the process ends; Windows removes it then.
  CreateMutexW(nullptr, FALSE, L"Global\\PlendaTraySingleton");
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

std::unique_ptr<ProcessPort> make_process_port() { return std::make_unique<WindowsProcesses>(); }

}  // namespace plenda
