#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/user_dirs.h"
#include "tray/platform.h"

extern char** environ;

namespace plenda {

namespace {

// Quoted for the Exec key of a desktop entry.
std::string desktop_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Starts `argv` (found on PATH); with `log`, its standard output and error
// are appended to that file. The error is the errno of the failed start.
tl::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fd = -1;
  if (!log.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(log).parent_path(), ignored);
    // Without the log, the output is lost.
    fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, 1);
      posix_spawn_file_actions_adddup2(&actions, fd, 2);
    }
  }
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fd >= 0) ::close(fd);
  if (error != 0) return tl::unexpected(error);
  return pid;
}

// The exit code of a child, or 128 + the signal that ended it, as a shell
// reports it.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// pkexec's own statuses: the user dismissed the prompt or was refused (126),
// or no authentication agent or authorisation (127).
bool elevation_refused(int code) { return code == 126 || code == 127; }

class PosixProcesses final : public ProcessPort {
 public:
  bool start_service(const std::string& program, const std::string& log) override {
    auto pid = spawn({program, "serve"}, log);
    if (!pid) return false;
    service_ = *pid;
    return true;
  }

  bool has_service() override { return service_ > 0; }

  bool service_ended() override {
    if (service_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(service_, &status, WNOHANG);
    if (done != service_) return false;
    service_ = -1;
    return true;
  }

  // SIGTERM lets serve unmount cleanly; reap() collects it.
  void stop_service() override {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    stopped_.push_back(service_);
    service_ = -1;
  }

  Result<ChildId> run_elevated(const std::string& program, const std::string& argument,
                               const std::string& log) override {
    auto pid = spawn({"pkexec", program, argument}, log);
    if (!pid) return fail("ShellExecute runas a échoué (code " + std::to_string(pid.error()) + ")");
    watched_[*pid] = [program, argument](int code) -> Result<void> {
      if (code == 0) return {};
      if (elevation_refused(code)) return fail("ShellExecute runas a échoué (code " + std::to_string(code) + ")");
      return fail("« " + std::filesystem::path(program).filename().string() + " " + argument +
                  " » a échoué (code " + std::to_string(code) + ")");
    };
    return *pid;
  }

  Result<ChildId> open_folder(const std::string& folder, const std::string& log) override {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return fail(folder + " : " + last_os_error().message());
    auto pid = spawn({"xdg-open", folder}, log);
    if (!pid) return fail("xdg-open : " + os_error(pid.error()).message());
    watched_[*pid] = [](int code) -> Result<void> {
      if (code == 0) return {};
      // xdg-open's status 3: no program on this desktop opens folders.
      if (code == 3) return fail("aucun programme ne sait ouvrir les dossiers (xdg-open, code 3)");
      return fail("xdg-open a échoué (code " + std::to_string(code) + ")");
    };
    return *pid;
  }

  std::optional<Result<void>> finished(ChildId child) override {
    auto it = watched_.find(static_cast<pid_t>(child));
    if (it == watched_.end()) return fail("processus inconnu");
    int status = 0;
    const pid_t done = ::waitpid(it->first, &status, WNOHANG);
    if (done == 0) return std::nullopt;
    Result<void> outcome = done == it->first ? it->second(exit_code(status)) : fail(last_os_error());
    watched_.erase(it);
    return outcome;
  }

  void reap() override {
    std::erase_if(stopped_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

 private:
  pid_t service_ = -1;
  std::vector<pid_t> stopped_;
  // Children watched for a user action, with what their exit code means.
  std::map<pid_t, std::function<Result<void>(int)>> watched_;
};

}  // namespace

std::string own_executable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string sync_program_name() { return "plenda-sync"; }

std::string autostart_file() { return user_config_dir() + "/autostart/plenda-tray.desktop"; }

bool autostart_enabled(const TrayPaths& paths) {
  struct stat st;
  return ::stat(paths.autostart_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> set_autostart(const TrayPaths& paths, bool on) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(paths.autostart_file).parent_path(), error);
  if (error) return fail(os_error(error.value()));
  if (!on) {
    ::unlink(paths.autostart_file.c_str());  // a missing entry is fine
    return {};
  }
  if (paths.tray_program.empty()) return fail(os_error(ENOENT));
  // TryExec: a tray moved or removed since is skipped at login, not failed.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Plenda\nTryExec=" + paths.tray_program +
                            "\nExec=" + desktop_quote(paths.tray_program) +
                            "\nIcon=plenda\nX-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(paths.autostart_file, entry, 0644);
}

void log_line(const TrayPaths& paths, const std::string& text) {
  std::error_code ignored;
  std::filesystem::create_directories(paths.profile_dir, ignored);
  const int fd = ::open(paths.tray_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool take_single_instance_lock() {
  // An abstract socket: one name for the whole machine, gone when the
  // process is.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // the rule cannot hold; start anyway
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char name[] = "PlendaTraySingleton";
  std::memcpy(address.sun_path + 1, name, sizeof name - 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;  // kept open for ever
  const bool taken = errno == EADDRINUSE;
  ::close(fd);
  return !taken;
}

std::unique_ptr<ProcessPort> make_process_port() { return std::make_unique<PosixProcesses>(); }

}  // namespace plenda
