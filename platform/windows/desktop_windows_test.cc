/*
 * Runs the Windows desktop helpers against the live system: the current user's SID read from the
 * process token, and run_elevated, which starts a program through the shell's runas verb and
 * reports shell failure codes in its message.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/windows/shell_launch.h"

namespace plenda {
namespace {

TEST(UserSidTest, IsTheTokenUsersSidAsText) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid) << sid.error().message();
  // A local or domain account: S-1-5-21- and four more numbers.
  EXPECT_TRUE(std::regex_match(*sid, std::regex(R"(S-1-5-21(-\d+){4})"))) << *sid;
  // A second call gives the same text.
  EXPECT_EQ(current_user_sid().value(), *sid);
}

TEST(RunElevatedTest, StartsTheProgramWithoutWaiting) {
  const std::filesystem::path made = std::filesystem::path(testing::TempDir()) / "plenda-elevated";
  std::filesystem::remove_all(made);
  ASSERT_TRUE(windows::run_elevated("cmd.exe", "/c mkdir \"" + made.string() + "\""));
  // run_elevated returns without waiting, so the test polls for the folder up to 200 times at 50
  // ms intervals, ten seconds in all.
  for (int i = 0; i < 200 && !std::filesystem::exists(made); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::is_directory(made));
  std::filesystem::remove_all(made);
}

TEST(RunElevatedTest, AProgramThatCannotStartIsReportedWithTheShellsCode) {
  auto started = windows::run_elevated("C:\\no\\such\\plenda-sync.exe", "register");
  ASSERT_FALSE(started);
  // SE_ERR_FNF or SE_ERR_PNF: the file or its folder is missing.
  EXPECT_TRUE(started.error().message() == "ShellExecute runas a échoué (code 2)" ||
              started.error().message() == "ShellExecute runas a échoué (code 3)")
      << started.error().message();
}

}  // namespace
}  // namespace plenda
