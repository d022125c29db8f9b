/*
 * Tests the file-backed registry through make_registry, with hive files placed in a fresh
 * directory by pointing XDG_CONFIG_HOME and PLENDA_SYSTEM_DIR there. The tests cover
 * case-insensitive names that keep their spelling and the exact .reg text written, deletions and
 * their ENOENT errors, and round trips of other types and escapes. They also cover refusal to read
 * or overwrite a damaged hive, the OS error from an unusable location, and two processes writing
 * at once without losing a value.
 */
#include "platform/linux/registry_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace plenda {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, removed in TearDown.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("registry");
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("PLENDA_SYSTEM_DIR", (dir_ / "system").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  testing_support::ScopedEnv env_;
  // Made before SetUp changes the environment; this works because hive_file reads the environment
  // on every call, which the unwritable-hive test also relies on.
  std::unique_ptr<Registry> registry_ = make_registry();
};

// The second create_key differs only in case, so it adds only Sub. The default value is written as
// @, and "Flags" keeps its first spelling while FLAGS replaces its value: 35 is 0x23. Keys with no
// values still get their own section.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  const Hive hkcu = Hive::kCurrentUser;
  ASSERT_TRUE(registry_->create_key(hkcu, "Software\\Classes\\CLSID\\{ABC}"));
  ASSERT_TRUE(registry_->create_key(hkcu, "software\\CLASSES\\clsid\\{abc}\\Sub"));  // the same key
  ASSERT_TRUE(registry_->set_value(hkcu, "SOFTWARE\\classes\\CLSID\\{ABC}", "", reg_sz("Plenda")));
  ASSERT_TRUE(registry_->set_value(hkcu, "Software\\Classes\\CLSID\\{ABC}", "Flags", reg_dword(34)));
  ASSERT_TRUE(registry_->set_value(hkcu, "Software\\Classes\\CLSID\\{ABC}", "FLAGS", reg_dword(35)));

  EXPECT_EQ(registry_->subkey_names(hkcu, "software\\classes\\clsid").value(), std::vector<std::string>{"{ABC}"});
  EXPECT_EQ(registry_->read_value(hkcu, "Software\\Classes\\CLSID\\{abc}", "").value(), reg_sz("Plenda"));
  EXPECT_EQ(registry_->read_value(hkcu, "Software\\Classes\\CLSID\\{ABC}", "flags").value(), reg_dword(35));
  EXPECT_EQ(registry_->read_value(hkcu, "Software\\Classes\\CLSID\\{ABC}", "absent").value(), std::nullopt);
  EXPECT_EQ(registry_->read_value(hkcu, "No\\Such\\Key", "x").value(), std::nullopt);
  EXPECT_TRUE(registry_->key_exists(hkcu, "SOFTWARE\\CLASSES\\CLSID\\{ABC}\\SUB").value());
  // The machine hive was never written; a missing file reads as an empty hive rather than an
  // error.
  EXPECT_FALSE(registry_->key_exists(Hive::kLocalMachine, "Software").value());

  const std::string text = read_whole_file(linux_platform::hive_file(hkcu)).value();
  EXPECT_EQ(text,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER]\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{ABC}]\n"
            "@=\"Plenda\"\n"
            "\"Flags\"=dword:00000023\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{ABC}\\Sub]\n\n");
}

// Value and key names match in any case. A second deletion of the same value fails, and
// delete_tree removes C along with B while A stays.
TEST_F(RegistryTest, DeletionsAndMissingKeys) {
  const Hive hklm = Hive::kLocalMachine;
  ASSERT_TRUE(registry_->create_key(hklm, "A\\B\\C"));
  ASSERT_TRUE(registry_->set_value(hklm, "A\\B", "v", reg_sz("x")));
  ASSERT_TRUE(registry_->delete_value(hklm, "a\\b", "V"));
  EXPECT_FALSE(registry_->delete_value(hklm, "A\\B", "v"));
  ASSERT_TRUE(registry_->delete_tree(hklm, "a\\B"));
  EXPECT_FALSE(registry_->key_exists(hklm, "A\\B\\C").value());
  EXPECT_TRUE(registry_->key_exists(hklm, "A").value());
  auto missing = registry_->delete_tree(hklm, "A\\B");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(registry_->set_value(hklm, "Nowhere", "v", reg_sz("x")));
}

// Covers CRLF endings, escaped quote and backslash in a name, hex: as type 3 and hex(b) as type
// 11. The second parse compares values after format_hive has written the binary value as hex(3):.
TEST_F(RegistryTest, OtherTypesAndEscapesSurviveARoundTrip) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\K]\r\n"
      "\"quote \\\"and\\\\ back\"=\"C:\\\\Windows\\\\system32\"\r\n"
      "\"bin\"=hex:00,ff,10\r\n"
      "\"qword\"=hex(b):01,00,00,00,00,00,00,00\r\n";
  auto hive = linux_platform::parse_hive(text, "HKEY_CURRENT_USER", "f");
  ASSERT_TRUE(hive) << hive.error().message();
  const auto& values = hive->children.at("k").values;
  EXPECT_EQ(values.at("quote \"and\\ back").second, reg_sz("C:\\Windows\\system32"));
  EXPECT_EQ(values.at("bin").second, (RegValue{3, {}, 0, std::string("\0\xFF\x10", 3)}));
  EXPECT_EQ(values.at("qword").second.type, 11u);
  auto again = linux_platform::parse_hive(linux_platform::format_hive(*hive, "HKEY_CURRENT_USER"),
                                          "HKEY_CURRENT_USER", "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->children.at("k").values, values);
}

TEST_F(RegistryTest, DamagedHiveIsReportedAndNeverOverwritten) {
  const std::string file = linux_platform::hive_file(Hive::kCurrentUser);
  fs::create_directories(fs::path(file).parent_path());
  const std::string damaged = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"v\"=dword:12\n";
  std::ofstream(file) << damaged;
  auto read = registry_->key_exists(Hive::kCurrentUser, "K");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "registre endommagé: " + file + ", ligne 4: donnée illisible");
  EXPECT_FALSE(registry_->set_value(Hive::kCurrentUser, "K", "w", reg_sz("x")));
  EXPECT_FALSE(registry_->create_key(Hive::kCurrentUser, "Other"));
  EXPECT_EQ(read_whole_file(file).value(), damaged);

  // Covers an empty file, a wrong header, a value before any key, and a key under the other root.
  for (const char* text : {"", "REGEDIT4\n", "Windows Registry Editor Version 5.00\n\"v\"=\"x\"\n",
                           "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n"}) {
    std::ofstream(file) << text;
    EXPECT_FALSE(registry_->key_exists(Hive::kCurrentUser, "K")) << text;
  }
}

// PLENDA_SYSTEM_DIR names a regular file, so creating the registry directory under it fails with
// ENOTDIR, whose number is 20.
TEST_F(RegistryTest, AHiveThatCannotBeWrittenGivesTheSystemError) {
  std::ofstream(dir_ / "a-file") << "x";
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a-file") << "x";
  env_.set("PLENDA_SYSTEM_DIR", (dir_ / "a-file").string());
  auto created = registry_->create_key(Hive::kLocalMachine, "Software");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Not a directory (os error 20)");
}

// Each of two forked children sets 60 values on one key. The exclusive lock covers each read,
// change and replace, so all 120 values must remain.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Made first because set_value refuses a key that does not exist.
  ASSERT_TRUE(registry_->create_key(Hive::kCurrentUser, "K"));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      auto registry = make_registry();
      for (int i = 0; i < 60; ++i) {
        const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        if (!registry->set_value(Hive::kCurrentUser, "K", name, reg_dword(static_cast<std::uint32_t>(i)))) _exit(1);
      }
      // _exit ends the child without running the test framework's exit handling a second time.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 60; ++i) {
      const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
      EXPECT_EQ(registry_->read_value(Hive::kCurrentUser, "K", name).value(),
                reg_dword(static_cast<std::uint32_t>(i)))
          << name;
    }
  }
}

}  // namespace
}  // namespace plenda
