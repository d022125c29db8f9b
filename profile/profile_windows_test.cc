/*
 * Checks on Windows how sync_root_path and profile_path choose among environment variables, and
 * how load_profile reports an unreadable path. Variables are set in UTF-16 through WideEnv, so a
 * case can hold text that the code cannot convert. Each loop iteration builds its own WideEnv,
 * which unsets every name it touched when destroyed, so no value reaches the next case. Expected
 * error texts come from os_error for a code, not from fixed strings.
 */
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "profile/profile.h"

namespace plenda {
namespace {

// Sets or unsets a variable in UTF-16; an unpaired surrogate makes a value
// that is not valid Unicode.
class WideEnv {
 public:
  ~WideEnv() {
    // Every recorded name is unset, whatever value it held before the first set.
    for (const auto& name : names_) SetEnvironmentVariableW(name.c_str(), nullptr);
  }
  void set(const wchar_t* name, const std::optional<std::wstring>& value) {
    // A name set twice is recorded twice and unset twice.
    names_.emplace_back(name);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::wstring> names_;
};

// Default-constructed and empty, so passing it to set unsets the variable.
const std::optional<std::wstring> kUnset;
const std::wstring kNotUnicode = L"C:\\bad\xD800";

TEST(PathTest, SyncRootIsUnderLocalAppDataOrTheCurrentFolder) {
  struct Case {
    std::optional<std::wstring> local_app_data;
    std::string expected;
  };
  // Only LOCALAPPDATA matters here. Its value is converted to UTF-8 and joined with "\Plenda\HQ"
  // as it is: a trailing backslash is doubled, and an empty value gives a leading backslash. An
  // unconvertible or unset value falls back to ".".
  const Case cases[] = {
      {L"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Plenda\\HQ"},
      {L"C:\\L\\", "C:\\L\\\\Plenda\\HQ"},  // plain concatenation
      {L"", "\\Plenda\\HQ"},
      {L"C:\\Users\\Ren\u00E9e", "C:\\Users\\Ren\xC3\xA9" "e\\Plenda\\HQ"},
      {kNotUnicode, ".\\Plenda\\HQ"},
      {kUnset, ".\\Plenda\\HQ"},
  };
  for (const Case& c : cases) {
    WideEnv env;
    env.set(L"LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(sync_root_path(), c.expected);
  }
}

TEST(PathTest, ProfilePathFollowsTheFirstUsableVariable) {
  struct Case {
    std::optional<std::wstring> plenda_profile, user_profile;
    std::string expected;
  };
  // A trailing backslash in USERPROFILE is not doubled, and an empty one gives a relative path.
  // There is no HOME step: after USERPROFILE the path falls straight to ".".
  const Case cases[] = {
      {L"D:\\p\\mine.plendaprofile", L"C:\\Users\\u", "D:\\p\\mine.plendaprofile"},
      {L"", L"C:\\Users\\u", ""},
      {kNotUnicode, L"C:\\Users\\u", "C:\\Users\\u\\.plenda\\hq.plendaprofile"},
      {kUnset, L"C:\\Users\\u\\", "C:\\Users\\u\\.plenda\\hq.plendaprofile"},
      {kUnset, L"", ".plenda\\hq.plendaprofile"},
      {kUnset, kNotUnicode, ".\\.plenda\\hq.plendaprofile"},
      {kUnset, kUnset, ".\\.plenda\\hq.plendaprofile"},
  };
  for (const Case& c : cases) {
    WideEnv env;
    env.set(L"PLENDA_PROFILE", c.plenda_profile);
    env.set(L"USERPROFILE", c.user_profile);
    EXPECT_EQ(profile_path(), c.expected);
  }
}

TEST(LoadProfileTest, UnreadableProfileNamesPathAndOsError) {
  const std::string tail =
      "). Déposez le .plendaprofile à cet emplacement ou pointez PLENDA_PROFILE dessus.";
  const std::string missing_folder = testing::TempDir() + "absent\\hq.plendaprofile";
  const std::string missing_file = testing::TempDir() + "absent.plendaprofile";
  struct Case {
    std::string path;
    int code;  // the system's text for it depends on the system's language
  };
  // An empty path counts as a missing folder, and opening a folder is refused as access denied.
  const Case cases[] = {
      {missing_file, ERROR_FILE_NOT_FOUND},
      {missing_folder, ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
      {testing::TempDir(), ERROR_ACCESS_DENIED},  // a folder
  };
  for (const Case& c : cases) {
    auto profile = load_profile(c.path);
    ASSERT_FALSE(profile) << c.path;
    EXPECT_EQ(profile.error().message(),
              "profil introuvable: " + c.path + " (" + os_error(c.code).message() + tail);
    EXPECT_TRUE(profile.error().causes().empty());
  }
}

}  // namespace
}  // namespace plenda
