/*
 * Checks the entry builders against server records, and that CreateInfos fills every field of each
 * create description.
 */
#include "sync/provider/placeholder.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace plenda {
namespace {

TEST(PlaceholderTest, EntriesFromRecords) {
  // sanitize_name drops the label's trailing dot.
  EXPECT_EQ(workspace_entry({"12", "Si\xC3\xA8ge."}), (PlaceholderEntry{"Si\xC3\xA8ge", "w:12", 0, true}));
  // The folder takes the listed directory's workspace, not its own.
  Folder folder{"7", "a/b", std::nullopt, "other", std::nullopt};
  EXPECT_EQ(folder_entry(folder, "12"), (PlaceholderEntry{"a_b", std::string("f:12\x1F" "7"), 0, true}));
  Document document{"9", "n.pdf", std::nullopt, std::nullopt, std::nullopt, -1};
  // A negative server size passes through unchanged for a document.
  EXPECT_EQ(document_entry(document), (PlaceholderEntry{"n.pdf", "d:9", -1, false}));
}

TEST(PlaceholderTest, CreateInfosCarryEveryField) {
  const std::vector<PlaceholderEntry> entries = {
      {"dossier", "w:1", 0, true}, {"\xC3\xA9t\xC3\xA9.txt", "d:2", 10, false}, {"vide", "d:3", 0, false}};
  CreateInfos infos = build_create_infos(entries);
  ASSERT_EQ(infos.count(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CF_PLACEHOLDER_CREATE_INFO& info = infos[i];
    std::string name;
    // The non-ASCII name must survive the trip through UTF-16.
    ASSERT_TRUE(utf16_to_utf8(info.RelativeFileName, name));
    EXPECT_EQ(name, entries[i].name);
    EXPECT_EQ(std::string(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength), entries[i].identity);
    // 0x10 and 0x80 are the directory and normal attribute values that CreateInfos assigns.
    EXPECT_EQ(info.FsMetadata.BasicInfo.FileAttributes, entries[i].is_directory ? 0x10u : 0x80u);
    EXPECT_EQ(info.FsMetadata.FileSize, entries[i].size);
    EXPECT_EQ(info.Flags, CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC);
    // Times are never set, so their sum is zero; Result and CreateUsn stay zero too.
    EXPECT_EQ(info.FsMetadata.BasicInfo.CreationTime + info.FsMetadata.BasicInfo.LastAccessTime +
                  info.FsMetadata.BasicInfo.LastWriteTime + info.FsMetadata.BasicInfo.ChangeTime,
              0);
    EXPECT_EQ(info.Result, 0);
    EXPECT_EQ(info.CreateUsn, 0);
  }
  // A directory never carries a size, whatever the entry says.
  CreateInfos directory = build_create_infos({{"d", "w:1", 99, true}});
  EXPECT_EQ(directory[0].FsMetadata.FileSize, 0);
}

}  // namespace
}  // namespace plenda
