/*
 * Checks on Linux how sync_root_path and profile_path choose among environment variables, and how
 * load_profile reports a file it cannot open. Each table case sets or unsets every variable it
 * involves through the fixture's ScopedEnv before calling the function, so no case inherits a
 * value from the one before.
 */
#include <optional>

#include <gtest/gtest.h>

#include "profile/profile.h"
#include "testing/scoped_env.h"

namespace plenda {
namespace {

class PathTest : public testing::Test {
 protected:
  // An empty optional unsets the variable, which is how a case says a variable is absent rather
  // than empty.
  void set(const char* name, std::optional<std::string> value) { env_.set(name, value); }

 private:
  testing_support::ScopedEnv env_;
};

constexpr std::nullopt_t kUnset = std::nullopt;
// A value the path functions treat as unusable, so they fall through to the next variable, as the
// cases below show.
const std::string kNotUtf8 = "/bad\xFF";

TEST_F(PathTest, SyncRootFollowsTheFirstUsableVariable) {
  struct Case {
    std::optional<std::string> local_app_data, xdg_data_home, home;
    std::string expected;
  };
  // LOCALAPPDATA wins whenever it is set, even empty ("" gives "/Plenda/HQ"). An unusable value
  // falls to XDG_DATA_HOME, then to HOME with "/.local/share" added, then to ".". The suffix is
  // appended without trimming, so "/x/" gives "/x//Plenda/HQ".
  const Case cases[] = {
      {"/x", "/xdg", "/home/u", "/x/Plenda/HQ"},
      {"/x/", kUnset, kUnset, "/x//Plenda/HQ"},  // plain concatenation
      {"", "/xdg", "/home/u", "/Plenda/HQ"},     // set though empty
      {kUnset, "/xdg", "/home/u", "/xdg/Plenda/HQ"},
      {kNotUtf8, "/xdg", "/home/u", "/xdg/Plenda/HQ"},
      {kUnset, kUnset, "/home/u", "/home/u/.local/share/Plenda/HQ"},
      {kUnset, kNotUtf8, kNotUtf8, "./Plenda/HQ"},
      {kUnset, kUnset, kUnset, "./Plenda/HQ"},
  };
  for (const Case& c : cases) {
    set("LOCALAPPDATA", c.local_app_data);
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    EXPECT_EQ(sync_root_path(), c.expected);
  }
}

TEST_F(PathTest, ProfilePathFollowsTheFirstUsableVariable) {
  struct Case {
    std::optional<std::string> plenda_profile, user_profile, home;
    std::string expected;
  };
  // PLENDA_PROFILE is returned as it is, even when empty. A trailing slash in USERPROFILE is not
  // doubled, and an empty USERPROFILE gives the relative ".plenda/hq.plendaprofile". HOME comes
  // next, then ".".
  const Case cases[] = {
      {"/p/mine.plendaprofile", "/up", "/home/u", "/p/mine.plendaprofile"},
      {"", "/up", "/home/u", ""},
      {kNotUtf8, "/up", "/home/u", "/up/.plenda/hq.plendaprofile"},
      {kUnset, "/up/", "/home/u", "/up/.plenda/hq.plendaprofile"},
      {kUnset, "", "/home/u", ".plenda/hq.plendaprofile"},
      {kUnset, kUnset, "/home/u", "/home/u/.plenda/hq.plendaprofile"},
      {kUnset, kNotUtf8, kUnset, "./.plenda/hq.plendaprofile"},
  };
  for (const Case& c : cases) {
    set("PLENDA_PROFILE", c.plenda_profile);
    set("USERPROFILE", c.user_profile);
    set("HOME", c.home);
    EXPECT_EQ(profile_path(), c.expected);
  }
}

TEST(LoadProfileTest, UnreadableProfileNamesPathAndOsError) {
  const std::string tail =
      "). Déposez le .plendaprofile à cet emplacement ou pointez PLENDA_PROFILE dessus.";
  const std::string missing = testing::TempDir() + "absent/hq.plendaprofile";
  struct Case {
    std::string path, os_error;
  };
  // An empty path fails like a missing file, and the test data folder fails as a directory. The
  // message repeats the path exactly as given.
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {PLENDA_TESTDATA, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto profile = load_profile(c.path);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(), "profil introuvable: " + c.path + " (" + c.os_error + tail);
    // The message is the whole report; no causes are chained under it.
    EXPECT_TRUE(profile.error().causes().empty());
  }
}

}  // namespace
}  // namespace plenda
