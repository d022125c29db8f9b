// A program run in the background for a test, its output sent to files the
// test can read while it runs.

#ifndef PLENDA_TESTING_BACKGROUND_PROCESS_H_
#define PLENDA_TESTING_BACKGROUND_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace plenda::testing_support {

class BackgroundProcess {
 public:
  // Starts `argv` with `env` applied; output goes to `out_path` and `err_path`.
  BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env, std::string out_path,
                    std::string err_path);
  ~BackgroundProcess();  // SIGKILL if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `text`, or the process has ended, or
  // `limit` has passed; true when the text came.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));

  void signal(int number) const;
  // Waits for the end; the exit status, or -1 when killed by a signal.
  int wait();
  // Waits at most `limit` for the end; true when it came.
  bool wait_for_exit(std::chrono::seconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::string out_path_, err_path_;
};

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_BACKGROUND_PROCESS_H_
