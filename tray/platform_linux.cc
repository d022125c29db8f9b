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
#include <vector>

#include "platform/files.h"
#include "platform/user_dirs.h"
#include "profile/profile.h"
#include "tray/platform.h"

extern char** environ;

namespace plenda {

namespace {

std::string own_executable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Quoted for the Exec key of a desktop entry.
std::string desktop_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions, int* error) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  *error = posix_spawnp(&pid, pointers[0], actions, nullptr, pointers.data(), environ);
  return *error == 0 ? pid : -1;
}

class PosixProcesses final : public ProcessPort {
 public:
  bool start_service(const std::string& program, const std::string& log) override {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(log).parent_path(), ignored);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors appended to the log; without it, the output is lost.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, 1);
      posix_spawn_file_actions_adddup2(&actions, fd, 2);
    }
    int error = 0;
    const pid_t pid = spawn({program, "serve"}, &actions, &error);
    posix_spawn_file_actions_destroy(&actions);
    if (fd >= 0) ::close(fd);
    reap();
    if (pid < 0) return false;
    service_ = pid;
    return true;
  }

  bool has_service() override { return service_ > 0; }

  bool service_ended() override {
    reap();
    if (service_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(service_, &status, WNOHANG);
    if (done != service_) return false;
    service_ = -1;
    return true;
  }

  // SIGTERM lets serve unmount cleanly; the child is reaped later.
  void stop_service() override {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    detached_.push_back(service_);
    service_ = -1;
  }

  Result<void> run_elevated(const std::string& program, const std::string& argument) override {
    int error = 0;
    const pid_t pid = spawn({"pkexec", program, argument}, nullptr, &error);
    if (pid < 0) return fail("ShellExecute runas a échoué (code " + std::to_string(error) + ")");
    detached_.push_back(pid);
    return {};
  }

  void open_folder(const std::string& folder) override {
    int error = 0;
    const pid_t pid = spawn({"xdg-open", folder}, nullptr, &error);
    if (pid > 0) detached_.push_back(pid);
  }

 private:
  // Children not waited for are collected here, so none stays a zombie.
  void reap() {
    std::erase_if(detached_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

  pid_t service_ = -1;
  std::vector<pid_t> detached_;
};

}  // namespace

TrayPaths tray_paths() {
  TrayPaths p;
  p.profile_dir = join_path(user_profile_dir(), ".plenda");
  p.profile_file = join_path(p.profile_dir, "hq.plendaprofile");
  p.tray_log = join_path(p.profile_dir, "tray.log");
  p.serve_log = join_path(p.profile_dir, "serve.log");
  p.sync_root = sync_root_path();
  p.tray_program = own_executable();
  const auto folder = std::filesystem::path(p.tray_program).parent_path();
  p.sync_program = folder.empty() ? "plenda-sync" : (folder / "plenda-sync").string();
  p.autostart_file = user_config_dir() + "/autostart/plenda-tray.desktop";
  return p;
}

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
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Plenda\nExec=" +
                            desktop_quote(paths.tray_program) +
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
