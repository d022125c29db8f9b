// Runs the real plenda-sync binary and checks its streams and status.

#include <gtest/gtest.h>

#include "testing/subprocess.h"

namespace plenda {
namespace {

using testing_support::run_process;

const std::string kUsage = " » — usage: plenda-sync [serve|register|unregister|status]\n";

TEST(CommandsTest, UnknownWordsGiveUsageAndStatus2) {
  for (const std::string word : {"Serve", " serve", "regist", "", "serve ", "REGISTER", "--help"}) {
    const auto result = run_process({PLENDA_SYNC_BIN, word, "serve"});
    EXPECT_EQ(result.exit_status, 2) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, "commande inconnue « " + word + kUsage) << word;
  }
}

// Each known word runs its command, which reports its outcome; no word runs
// serve, and further words are ignored. With no profile, serve cannot go on:
// whatever it says, it fails with one report and status 1.
TEST(CommandsTest, KnownWordsRunTheirCommand) {
  const std::string empty_home = testing::TempDir() + "cli_home";
  const testing_support::EnvChanges env = {
      {"PLENDA_PROFILE", empty_home + "/none.plendaprofile"},
      {"HOME", empty_home},
      {"LOCALAPPDATA", empty_home},
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{PLENDA_SYNC_BIN}, {PLENDA_SYNC_BIN, "serve"},
        {PLENDA_SYNC_BIN, "serve", "extra", "words"}}) {
    const auto result = run_process(args, env);
    EXPECT_EQ(result.exit_status, 1) << args.size();
    EXPECT_EQ(result.err.rfind("ERR: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("commande inconnue"), std::string::npos);
    EXPECT_EQ(result.err.back(), '\n');
  }
}

}  // namespace
}  // namespace plenda
