/*
 * Checks the Windows text and file helpers: environment values read as UTF-16 and returned as
 * UTF-8, path joining, strict and lossy wide conversions, and reading and atomically replacing
 * whole files, including the system error codes that end failure messages.
 */
#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "platform/windows/wide.h"

namespace plenda {
namespace {

TEST(EnvTest, ValuesAreReadAsUnicode) {
  struct Case {
    const wchar_t* value;  // null: unset
    std::optional<std::string> expected;
  };
  // Each case sets the variable or, for a null value, removes it; a value that is set but empty
  // reads as an empty string, not as unset.
  const Case cases[] = {
      {L"caf\u00E9 \u00AB\u2014\u2192\u00BB", "caf\xC3\xA9 \xC2\xAB\xE2\x80\x94\xE2\x86\x92\xC2\xBB"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"x\xD800y", std::nullopt},  // an unpaired surrogate is not text
      {L"", ""},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"PLENDA_TEST_VAR", c.value));
    EXPECT_EQ(env_text("PLENDA_TEST_VAR"), c.expected);
  }
  // Longer than the first buffer tried.
  const std::wstring long_value(5000, L'\u00E9');
  // 5000 characters exceed the 64-character first buffer, so env_text grows the buffer to the size
  // reported and reads again.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PLENDA_TEST_VAR", long_value.c_str()));
  EXPECT_EQ(env_text("PLENDA_TEST_VAR"), windows::from_wide(long_value));
  SetEnvironmentVariableW(L"PLENDA_TEST_VAR", nullptr);
}

TEST(EnvTest, JoinInsertsOneBackslash) {
  EXPECT_EQ(path_separator(), '\\');
  EXPECT_EQ(join_path("C:\\Users\\u", ".plenda"), "C:\\Users\\u\\.plenda");
  EXPECT_EQ(join_path("C:\\Users\\u\\", ".plenda"), "C:\\Users\\u\\.plenda");
  EXPECT_EQ(join_path("C:/Users/u/", ".plenda"), "C:/Users/u/.plenda");
  // An empty left side gets no separator.
  EXPECT_EQ(join_path("", ".plenda"), ".plenda");
}

TEST(WideTest, LossyConversionReplacesUnpairedSurrogates) {
  // The lossy form puts a replacement character where the strict conversion would give up.
  EXPECT_EQ(windows::from_wide_lossy(L"a\xDC00" L"b\xD800"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(windows::from_wide_lossy(L"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(windows::to_wide("\xC3\xA9t\xC3\xA9"), L"\u00E9t\u00E9");
}

TEST(FilesTest, ReadsAndReplacesWholeFilesAndReportsOsErrors) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "files_test_\xC3\xA9t\xC3\xA9.bin";  // a name beyond the ANSI code page
  std::string content(200'000, 'x');
  content[0] = '\0';
  content[1] = '\n';
  // A leading NUL and a line feed check that reading keeps binary bytes as they are.
  ASSERT_TRUE(write_file_atomically(path, content, 0600));
  auto read = read_whole_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, content);  // byte for byte: no text-mode line ends
  // Replacing with a shorter text must leave nothing of the longer one behind.
  ASSERT_TRUE(write_file_atomically(path, "short", 0600));
  EXPECT_EQ(read_whole_file(path).value_or("?"), "short");
  ASSERT_TRUE(DeleteFileW(windows::to_wide(path).c_str()));

  struct Case {
    std::string path;
    std::string code_suffix;
  };
  // Codes 2, 3 and 5 are missing file, missing folder and access denied, each expected as the last
  // words of the message.
  const Case cases[] = {
      {path + ".absent", " (os error 2)"},
      {dir + "absent-folder\\file", " (os error 3)"},
      {dir, " (os error 5)"},  // a folder cannot be read as a file
  };
  for (const Case& c : cases) {
    auto failed = read_whole_file(c.path);
    ASSERT_FALSE(failed) << c.path;
    const std::string& message = failed.error().message();
    ASSERT_GT(message.size(), c.code_suffix.size()) << message;  // the system's text comes first
    EXPECT_EQ(message.substr(message.size() - c.code_suffix.size()), c.code_suffix);
    // Messages fit on one line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace plenda
