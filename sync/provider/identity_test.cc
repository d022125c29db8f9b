/*
 * Checks that identities are built in their three forms, and that parsing and sanitising treat
 * short, malformed and non-UTF-8 input as the header promises.
 */
#include "sync/provider/identity.h"

#include <gtest/gtest.h>

namespace plenda {
namespace {

TEST(IdentityTest, BuildsTheThreeForms) {
  EXPECT_EQ(workspace_identity("12"), "w:12");
  EXPECT_EQ(folder_identity("12", "7"), std::string("f:12\x1F" "7"));
  EXPECT_EQ(document_identity("9"), "d:9");
  // Empty ids still produce the prefix and the separator, three bytes in all.
  EXPECT_EQ(folder_identity("", "").size(), 3u);
}

TEST(IdentityTest, ParseDirRef) {
  const std::string r = "\xEF\xBF\xBD";
  // The second byte is never checked ("wX12"). A folder identity without a separator, a too-short
  // identity, or a document identity decodes as the root. r is what utf8_lossy puts in place of
  // each bad sequence, applied to each id separately.
  const std::pair<std::string, DirRef> cases[] = {
      {"", RootDir{}},
      {"w:", WorkspaceDir{""}},
      {"w:12", WorkspaceDir{"12"}},
      {"wX12", WorkspaceDir{"12"}},
      {std::string("f:12\x1F" "7"), FolderDir{"12", "7"}},
      {std::string("f:12\x1F"), FolderDir{"12", ""}},
      {std::string("f:\x1F" "7"), FolderDir{"", "7"}},
      {std::string("f:1\x1F" "2\x1F" "3"), FolderDir{"1", std::string("2\x1F" "3")}},
      {"f:127", RootDir{}},
      {"f:", RootDir{}},
      {"d:5", RootDir{}},
      {"x:1", RootDir{}},
      {"w", RootDir{}},
      {"w:a\xFF" "b", WorkspaceDir{"a" + r + "b"}},
      {std::string("f:\xC3\x1F\xFF"), FolderDir{r, r}},
  };
  for (const auto& [identity, expected] : cases) {
    // PrintToString shows the failing identity with its raw bytes escaped.
    EXPECT_EQ(parse_dir_ref(identity), expected) << testing::PrintToString(identity);
  }
}

TEST(IdentityTest, DocumentIdOf) {
  EXPECT_EQ(document_id_of("d:9"), "9");
  // Only the kind letter is checked, as for directories.
  EXPECT_EQ(document_id_of("dX12"), "12");
  EXPECT_EQ(document_id_of("d:"), "");
  EXPECT_EQ(document_id_of("d:\xFF"), "\xEF\xBF\xBD");
  for (const char* other : {"", "d", "w:1", "f:1", "x:9"}) EXPECT_EQ(document_id_of(other), std::nullopt) << other;
}

TEST(IdentityTest, SanitizeName) {
  // Only trailing dots and spaces are removed, so a leading space or an inner dot stays. A name
  // made of nothing else ends as "sans-nom", and 0x7F is not below 0x20, so it is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"a:b*c", "a_b_c"},
      {"r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
      {"<>\"/\\|?", "_______"},
      {"tab\there\nnew", "tab_here_new"},
      {std::string("nul\0x", 5), "nul_x"},
      {"fin.", "fin"},
      {"fin. .", "fin"},
      {" espace devant", " espace devant"},
      {"a.b c", "a.b c"},
      {"...", "sans-nom"},
      {" . ", "sans-nom"},
      {"", "sans-nom"},
      {"..", "sans-nom"},
      {"\x7F", "\x7F"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_name(name), expected) << name;
}

}  // namespace
}  // namespace plenda
