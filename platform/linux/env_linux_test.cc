/*
 * Tests the Linux environment and file helpers: UTF-8 checking of variables, path joining, the XDG
 * fallbacks of the per-user folders, and whole-file reads with their OS errors. The tests set
 * process-wide variables such as HOME and leave them set.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/user_dirs.h"

namespace plenda {
namespace {

TEST(EnvTest, ValueThatIsNotUtf8CountsAsUnset) {
  ::setenv("PLENDA_TEST_VAR", "caf\xC3\xA9", 1);
  // A valid UTF-8 value comes back as it is; the next value is not valid and reads as unset.
  EXPECT_EQ(env_text("PLENDA_TEST_VAR"), "caf\xC3\xA9");
  ::setenv("PLENDA_TEST_VAR", "caf\xE9", 1);
  EXPECT_EQ(env_text("PLENDA_TEST_VAR"), std::nullopt);
  ::setenv("PLENDA_TEST_VAR", "", 1);
  // An empty value is still a value, unlike an unset variable.
  EXPECT_EQ(env_text("PLENDA_TEST_VAR"), "");
  ::unsetenv("PLENDA_TEST_VAR");
  EXPECT_EQ(env_text("PLENDA_TEST_VAR"), std::nullopt);
}

TEST(EnvTest, JoinInsertsOneSeparator) {
  EXPECT_EQ(join_path("/home/u", ".plenda"), "/home/u/.plenda");
  EXPECT_EQ(join_path("/home/u/", ".plenda"), "/home/u/.plenda");
  // An empty left side adds no separator, so the result stays relative.
  EXPECT_EQ(join_path("", ".plenda"), ".plenda");
}

// The XDG folders: an empty or relative value counts as unset.
TEST(EnvTest, XdgFoldersIgnoreEmptyAndRelativeValues) {
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string data, config;
  };
  // Each case sets both XDG variables alike; with HOME at /home/u, the unset, empty and relative
  // values all fall back to the HOME-based folders, and only "/x" is taken.
  const Case cases[] = {
      {nullptr, "/home/u/.local/share", "/home/u/.config"},
      {"", "/home/u/.local/share", "/home/u/.config"},
      {"relative/dir", "/home/u/.local/share", "/home/u/.config"},
      {"./dir", "/home/u/.local/share", "/home/u/.config"},
      {"/x", "/x", "/x"},
  };
  ::unsetenv("LOCALAPPDATA");
  ::setenv("HOME", "/home/u", 1);
  for (const Case& c : cases) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      if (c.xdg == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, c.xdg, 1);
      }
    }
    // The streamed text names the failing case in the test output.
    EXPECT_EQ(local_app_data_dir(), c.data) << (c.xdg ? c.xdg : "unset");
    EXPECT_EQ(user_config_dir(), c.config) << (c.xdg ? c.xdg : "unset");
  }
}

TEST(FilesTest, ReadsWholeFilesAndReportsOsErrors) {
  const std::string path = testing::TempDir() + "files_test.bin";
  // The 200000 bytes start with a NUL, so the read must keep embedded zero bytes and take its
  // length from the file, not from the text.
  std::string content(200'000, 'x');
  content[0] = '\0';
  std::ofstream(path, std::ios::binary) << content;
  auto read = read_whole_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);

  auto missing = read_whole_file(path + ".absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  // Opening a directory read-only succeeds; the failure comes from the read that follows, and it
  // still carries its errno.
  auto directory = read_whole_file(testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace plenda
