// The systemd user unit as `cmake --install` writes it, checked by systemd's
// own reader.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace plenda {
namespace {

namespace fs = std::filesystem;
using testing_support::run_process;

// Verifies `unit` as a user unit (systemd-analyze from the systemd package); the user manager's runtime folder is made
// in `dir`, as no user session exists where the tests run.
testing_support::ProcessResult verify_user_unit(const fs::path& unit, const fs::path& dir) {
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  return run_process({"/usr/bin/systemd-analyze", "--user", "verify", unit.string()},
                     {{"XDG_RUNTIME_DIR", runtime.string()}, {"SYSTEMD_LOG_COLOR", "0"}});
}

// A prefix with a space and a % sign: both must reach ExecStart quoted.
TEST(UserUnitTest, InstalledUnitStartsTheInstalledServe) {
  const fs::path dir = testing_support::fresh_test_dir("user_unit");
  const fs::path prefix = dir / "opt plenda 100%";
  const auto installed = run_process(
      {PLENDA_CMAKE, "--install", PLENDA_BUILD_DIR, "--component", "sync", "--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  const std::string program = (prefix / "bin" / "plenda-sync").string();
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);

  const fs::path unit = prefix / "lib/systemd/user/plenda-sync.service";
  const std::string text = read_whole_file(unit.string()).value_or("");
  const std::string quoted = (dir / "opt plenda 100%%" / "bin" / "plenda-sync").string();
  for (const std::string& line : {"ExecStart=\"" + quoted + "\" serve", std::string("KillSignal=SIGTERM"),
                                 std::string("Restart=on-failure"), std::string("StartLimitBurst=5"),
                                 std::string("WantedBy=default.target")}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }

  // systemd reads it without a word to say: every key known, the program there.
  const auto verified = verify_user_unit(unit, dir);
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");

  // And it does check: without the program, the unit is refused.
  fs::remove(program);
  const auto missing = verify_user_unit(unit, dir);
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.err.find("is not executable"), std::string::npos) << missing.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plenda
