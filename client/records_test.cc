/*
 * Tests the document, workspace and folder readers. It covers a realistic page from test data,
 * each key name for size, bodies that must fail whole with an exact message, pages that mix object
 * and array records, and a single document. An error's column is 1-based and points at the first
 * character of the offending token, or at the last character read when the body ends early.
 */
#include "client/records.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace plenda {
namespace {

TEST(RecordsTest, ReadsARealisticPage) {
  auto body = read_whole_file(PLENDA_TESTDATA "/documents_page.json");
  ASSERT_TRUE(body);
  auto page = read_document_page(*body);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 5u);
  const Document& first = (*page)[0];
  EXPECT_EQ(first.id, "d-7f3a");
  EXPECT_EQ(first.documents_folder_id, "f-12");
  EXPECT_EQ(first.workspace_id, "w-1");
  EXPECT_EQ(first.updated_at, "2026-11-30T08:15:00Z");
  EXPECT_EQ(first.size, 48213);
  EXPECT_EQ((*page)[1].name, "\xC3\x89t\xC3\xA9 \xE2\x80\x94 notes.md");
  // An absent optional field reads as nullopt, unlike the empty text in record 3.
  EXPECT_FALSE((*page)[1].documents_folder_id);
  EXPECT_EQ((*page)[1].size, 120);
  EXPECT_FALSE((*page)[2].workspace_id);
  EXPECT_FALSE((*page)[2].updated_at);
  // A record with no size key keeps the default 0.
  EXPECT_EQ((*page)[2].size, 0);
  EXPECT_EQ((*page)[3].documents_folder_id, "");  // present though empty
  // Negative sizes are accepted.
  EXPECT_EQ((*page)[3].size, -1);
  EXPECT_EQ((*page)[4].size, 0);  // size left off the array form
}

TEST(RecordsTest, EverySizeKeyFillsSize) {
  for (const char* key : {"size", "byte_size", "file_size", "size_bytes"}) {
    // Each body is one record whose only size key is `key`.
    auto page = read_document_page(std::string(R"([{"id":"1","name":"n",")") + key + "\":120}]");
    ASSERT_TRUE(page) << key;
    EXPECT_EQ(page->at(0).size, 120) << key;
  }
}

// One body that must fail and the exact message it must give; `name` becomes the test's name.
struct PageCase {
  const char* name;
  std::string body;
  std::string error;
};

class DocumentPageErrorTest : public testing::TestWithParam<PageCase> {};

TEST_P(DocumentPageErrorTest, FailsTheWholePage) {
  auto page = read_document_page(GetParam().body);
  ASSERT_FALSE(page);
  // Example NullSize: the second record's brace is at column 24 and `null` begins at column 52,
  // the column the message gives. In TwoSizeKeys the message names `size` although the second key
  // is "file_size", whose quote is at column 56.
  EXPECT_EQ(page.error().message(), GetParam().error);
}

// Each body starts with a good record, which must not survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentPageErrorTest,
    testing::Values(
        PageCase{"TwoSizeKeys", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":120,"file_size":120}])",
                 "duplicate field `size` at line 1 column 56"},
        PageCase{"NullSize", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":null}])",
                 "invalid type: null, expected i64 at line 1 column 52"},
        PageCase{"StringSize", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":"120"}])",
                 "invalid type: string \"120\", expected i64 at line 1 column 52"},
        PageCase{"FractionSize", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":12.5}])",
                 "invalid type: floating point `12.5`, expected i64 at line 1 column 52"},
        PageCase{"ExponentSize", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":1e3}])",
                 "invalid type: floating point `1000.0`, expected i64 at line 1 column 52"},
        PageCase{"BooleanSize", R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":true}])",
                 "invalid type: boolean `true`, expected i64 at line 1 column 52"},
        PageCase{"SizeAboveRange",
                 R"([{"id":"0","name":"a"},{"id":"1","name":"n","size":9223372036854775808}])",
                 "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        PageCase{"NumericId", R"([{"id":"0","name":"a"},{"id":42,"name":"n"}])",
                 "invalid type: integer `42`, expected a string at line 1 column 30"},
        PageCase{"MissingName", R"([{"id":"0","name":"a"},{"id":"1"}])",
                 "missing field `name` at line 1 column 33"},
        PageCase{"DuplicateId", R"([{"id":"0","name":"a"},{"id":"1","id":"2","name":"n"}])",
                 "duplicate field `id` at line 1 column 34"},
        PageCase{"ShortArrayRecord", R"([{"id":"0","name":"a"},["1","n",null,null]])",
                 "invalid length 4, expected struct Document with 6 elements at line 1 column 42"},
        PageCase{"NotAnArray", R"({"documents":[]})",
                 "invalid type: map, expected a sequence at line 1 column 1"},
        PageCase{"ScalarRecord", R"([{"id":"0","name":"a"},"d"])",
                 "invalid type: string \"d\", expected struct Document at line 1 column 24"},
        PageCase{"Trailing", "[{\"id\":\"0\",\"name\":\"a\"}]x",
                 "trailing characters at line 1 column 24"},
        PageCase{"EmptyBody", "", "EOF while parsing a value at line 1 column 0"},
        PageCase{"CutShort", R"([{"id":"0","name":"a"},{"id":"1","na)",
                 "EOF while parsing a string at line 1 column 36"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RecordsTest, WorkspaceAndFolderPages) {
  // One page may mix object and array records and end with a newline.
  auto workspaces = read_workspace_page("[{\"id\":\"w1\",\"label\":\"Si\xC3\xA8ge\"}, [\"w2\", \"B\"]]\n");
  ASSERT_TRUE(workspaces);
  ASSERT_EQ(workspaces->size(), 2u);
  EXPECT_EQ((*workspaces)[1].label, "B");

  auto no_label = read_workspace_page(R"([{"id":"w1"}])");
  ASSERT_FALSE(no_label);
  // Column 12 is the closing brace, where the missing field is noticed.
  EXPECT_EQ(no_label.error().message(), "missing field `label` at line 1 column 12");
  auto short_workspace = read_workspace_page(R"([["w1"]])");
  ASSERT_FALSE(short_workspace);
  // An array record must give every field: `["w1"]` ends at column 7 with one of two.
  EXPECT_EQ(short_workspace.error().message(),
            "invalid length 1, expected struct Workspace with 2 elements at line 1 column 7");

  // Keys the record does not have, such as "size" for a Folder, are ignored.
  auto folders = read_folder_page(R"([{"id":"f","name":"n","documents_folder_id":"p","size":3}])");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->at(0).documents_folder_id, "p");
  // Optional fields still need their element in the array form, so four of five elements fail at
  // the closing bracket, column 20.
  auto short_folder = read_folder_page(R"([["f","n",null,null]])");
  ASSERT_FALSE(short_folder);
  EXPECT_EQ(short_folder.error().message(),
            "invalid length 4, expected struct Folder with 5 elements at line 1 column 20");
  // White space around and inside an empty array is allowed.
  auto empty = read_folder_page(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RecordsTest, OneDocument) {
  auto document = read_document(R"({"id":"d9","name":"n.txt","size":5})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->id, "d9");
  EXPECT_EQ(document->size, 5);
  // An empty body fails at column 0, before any character.
  auto empty = read_document("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace plenda
