// The registry store against the real Win32 registry, under a scratch key
// of each hive that the tests remove again.

#include "platform/registry.h"

#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace plenda {
namespace {

constexpr const char* kScratch = "Software\\PlendaRegistryTest";

// under("A\\B") gives "Software\\PlendaRegistryTest\\A\\B".
std::string under(const std::string& path) { return std::string(kScratch) + "\\" + path; }

// What reg.exe, the system's own tool, prints for a key and its subkeys.
std::string reg_query(const std::string& key) {
  std::string output;
  // 2>&1 puts reg's error text in the output too, so failure messages show it; output stays empty
  // if the pipe cannot start.
  std::FILE* pipe = _popen(("reg query \"" + key + "\" /s 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  // Reads until fread returns 0, at end of output or on error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  _pclose(pipe);
  return output;
}

class RegistryTest : public testing::Test {
 protected:
  // Clears leftovers from an earlier interrupted run before each test; deletion errors are ignored
  // because the key is usually absent.
  void SetUp() override { TearDown(); }
  void TearDown() override {
    for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) (void)registry_->delete_tree(hive, kScratch);
  }

  std::unique_ptr<Registry> registry_ = make_registry();
};

// Key and value names compare without case, and each keeps the spelling it was first created with.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  const Hive hkcu = Hive::kCurrentUser;
  ASSERT_TRUE(registry_->create_key(hkcu, under("Classes\\CLSID\\{ABC}")));
  // Reaches the key made above, so the enumeration below still lists only "{ABC}", in its first
  // spelling.
  ASSERT_TRUE(registry_->create_key(hkcu, under("CLASSES\\clsid\\{abc}\\Sub")));  // the same key
  // The empty name is the key's default value.
  ASSERT_TRUE(registry_->set_value(hkcu, under("classes\\CLSID\\{ABC}"), "", reg_sz("Plenda")));
  ASSERT_TRUE(registry_->set_value(hkcu, under("Classes\\CLSID\\{ABC}"), "Flags", reg_dword(34)));
  // Overwrites "Flags" rather than adding a second value, so reading "flags" gives 35.
  ASSERT_TRUE(registry_->set_value(hkcu, under("Classes\\CLSID\\{ABC}"), "FLAGS", reg_dword(35)));

  EXPECT_EQ(registry_->subkey_names(hkcu, under("classes\\clsid")).value(), std::vector<std::string>{"{ABC}"});
  EXPECT_EQ(registry_->read_value(hkcu, under("Classes\\CLSID\\{abc}"), "").value(), reg_sz("Plenda"));
  EXPECT_EQ(registry_->read_value(hkcu, under("Classes\\CLSID\\{ABC}"), "flags").value(), reg_dword(35));
  EXPECT_EQ(registry_->read_value(hkcu, under("Classes\\CLSID\\{ABC}"), "absent").value(), std::nullopt);
  // A missing key reads as no value, not as an error.
  EXPECT_EQ(registry_->read_value(hkcu, under("No\\Such\\Key"), "x").value(), std::nullopt);
  EXPECT_TRUE(registry_->key_exists(hkcu, under("CLASSES\\CLSID\\{ABC}\\SUB")).value());
  EXPECT_FALSE(registry_->key_exists(hkcu, under("Classes\\Other")).value());
}

TEST_F(RegistryTest, ValuesAreStoredAsWindowsWantsThem) {
  const Hive hklm = Hive::kLocalMachine;
  const std::string key = under("Plenda!S-1-5-21-1-2-3-1001!HQ");
  const std::string text = "C:\\Users\\Ren\xC3\xA9" "e\\Si\xC3\xA8ge \xC2\xAB\xE2\x80\x94\xE2\x86\x92\xC2\xBB";
  ASSERT_TRUE(registry_->create_key(hklm, key));
  // A REG_BINARY value whose bytes hold a NUL, to show binary data is not cut at the first NUL.
  const RegValue binary{3, {}, 0, std::string("\0\xFF\x10", 3)};
  const struct {
    const char* name;
    RegValue value;
  } cases[] = {{"Text", reg_sz(text)}, {"Empty", reg_sz("")}, {"Flags", reg_dword(0xF080004D)}, {"Bin", binary}};
  for (const auto& c : cases) {
    ASSERT_TRUE(registry_->set_value(hklm, key, c.name, c.value)) << c.name;
    EXPECT_EQ(registry_->read_value(hklm, key, c.name).value(), c.value) << c.name;
  }

  // REG_SZ is UTF-16LE with one terminating NUL counted in its size.
  HKEY raw = nullptr;
  // Opened directly, bypassing the store, to check the bytes as Windows holds them.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\PlendaRegistryTest\\Plenda!S-1-5-21-1-2-3-1001!HQ", 0,
                          KEY_READ, &raw),
            ERROR_SUCCESS);
  wchar_t stored[64] = {};
  // size goes in as the buffer's 128 bytes and comes back as the stored length.
  DWORD type = 0, size = sizeof stored;
  ASSERT_EQ(RegQueryValueExW(raw, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(stored), &size), ERROR_SUCCESS);
  RegCloseKey(raw);
  const std::wstring expected = L"C:\\Users\\Ren\u00E9e\\Si\u00E8ge \u00AB\u2014\u2192\u00BB";
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(stored), expected);

  // The system's own tool reads the same values.
  const std::string listed = reg_query("HKLM\\Software\\PlendaRegistryTest");
  EXPECT_NE(listed.find("Plenda!S-1-5-21-1-2-3-1001!HQ"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Flags"), std::string::npos) << listed;
  // reg prints a REG_DWORD in lowercase hexadecimal.
  EXPECT_NE(listed.find("0xf080004d"), std::string::npos) << listed;
}

TEST_F(RegistryTest, DeletionsAndMissingKeys) {
  const Hive hkcu = Hive::kCurrentUser;
  ASSERT_TRUE(registry_->create_key(hkcu, under("A\\B\\C")));
  ASSERT_TRUE(registry_->set_value(hkcu, under("A\\B"), "v", reg_sz("x")));
  // Value names are matched without case when deleting, as key paths are.
  ASSERT_TRUE(registry_->delete_value(hkcu, under("a\\b"), "V"));
  // The value is already gone, so a second deletion fails.
  EXPECT_FALSE(registry_->delete_value(hkcu, under("A\\B"), "v"));
  // Removes B and its subkey C; A stays.
  ASSERT_TRUE(registry_->delete_tree(hkcu, under("a\\B")));
  EXPECT_FALSE(registry_->key_exists(hkcu, under("A\\B\\C")).value());
  EXPECT_TRUE(registry_->key_exists(hkcu, under("A")).value());

  auto missing = registry_->delete_tree(hkcu, under("A\\B"));
  ASSERT_FALSE(missing);
  // Compared by message, the same text a missing key gives through os_error.
  EXPECT_EQ(missing.error().message(), os_error(ERROR_FILE_NOT_FOUND).message());
  EXPECT_FALSE(registry_->set_value(hkcu, under("Nowhere"), "v", reg_sz("x")));
  // Listing a missing key fails rather than giving an empty list.
  EXPECT_FALSE(registry_->subkey_names(hkcu, under("Nowhere")));
  // An empty path names the hive itself, which is never emptied.
  EXPECT_FALSE(registry_->delete_tree(hkcu, ""));
  // A still exists, so the rejected empty path touched nothing.
  EXPECT_TRUE(registry_->key_exists(hkcu, under("A")).value());
}

}  // namespace
}  // namespace plenda
