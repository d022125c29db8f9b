/*
 * Starts a program with posix_spawn, standard input from /dev/null and both outputs truncated into
 * files, so a test can read them at any time through out() and err(). running() reaps without
 * blocking and wait() blocks; both record the exit status in status_ and set ended_, after which
 * the pid is never passed to waitpid or kill again. wait_for_output and wait_for_exit poll every
 * 20 ms until a deadline. The destructor kills and reaps a process still running.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/background_process.h"

namespace plenda::testing_support {

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives "".
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                                     std::string out_path, std::string err_path)
    : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv, vars = environment_with(env);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& v : vars) env_ptrs.push_back(v.data());
  env_ptrs.push_back(nullptr);
  // posix_spawn, not posix_spawnp, so argv[0] must be a path; a failed spawn leaves pid_ at -1 and
  // started() false.
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::string BackgroundProcess::out() const { return slurp(out_path_); }
std::string BackgroundProcess::err() const { return slurp(err_path_); }

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // Once the process has ended, output is read one last time, since text written just before
    // exit may have landed after the previous check.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BackgroundProcess::signal(int number) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, number);
}

bool BackgroundProcess::wait_for_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool BackgroundProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs; only a reap of pid_ itself marks it
  // ended and caches the status, -1 for a death by signal.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int BackgroundProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    int status = 0;
    // Retried only when interrupted by a signal.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

}  // namespace plenda::testing_support
