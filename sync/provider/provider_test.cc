// The handlers against the stand-in server over loopback, with a recording
// platform underneath.

#include "sync/provider/provider.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "devserver/dev_server.h"
#include "sync/provider/fake_cloud_files.h"
#include "testing/temp_dir.h"

namespace plenda {
namespace {

using devserver::Fault;
using devserver::Route;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testing_support::FakeCloudFiles;
using testing_support::FakePlaceholder;
namespace fs = std::filesystem;

// Each test gets a freshly started server, a client for its URL and token, a context over the
// recording platform, and a new directory that TearDown removes. A failed ASSERT in SetUp stops
// the test before its body runs.
class ProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    auto client = ApiClient::create(server_.url(), server_.token());
    ASSERT_TRUE(client);
    // The context keeps a reference to platform_. platform_ is declared before context_, so
    // context_ is destroyed first, while that reference is still valid.
    context_ = std::make_shared<ProviderContext>(platform_, std::move(*client));
    root_ = testing_support::fresh_test_dir("provider");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the callback info that the handlers receive. The identity is copied into identity_ so
  // that FileIdentity still points at live bytes after this returns. An empty identity gives a
  // null pointer with length 0, which is what the sync root sends. A later call overwrites
  // identity_, so each info is used before the next one is built.
  CF_CALLBACK_INFO callback_info(const std::string& identity) {
    identity_ = identity;
    CF_CALLBACK_INFO info;
    info.CallbackContext = context_.get();
    // The three keys differ from one another, so a test can tell that each one is copied into the
    // handler's answer.
    info.ConnectionKey = 11;
    info.TransferKey = 22;
    info.RequestKey = 33;
    info.FileIdentity = identity_.empty() ? nullptr : identity_.data();
    info.FileIdentityLength = static_cast<std::uint32_t>(identity_.size());
    return info;
  }

  // Runs `f` and returns what it printed on (stdout, stderr).
  template <typename F>
  std::pair<std::string, std::string> printed(F f) {
    // Both streams are captured before `f` runs, so output on either one is caught. Stdout is read
    // first, then stderr.
    CaptureStdout();
    CaptureStderr();
    f();
    std::string out = GetCapturedStdout();
    return {out, GetCapturedStderr()};
  }

  // Binary mode keeps the bytes exact. The temporary stream is closed at the end of the statement,
  // so the file is complete before its path is returned.
  std::string file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  devserver::DevServer server_;
  FakeCloudFiles platform_;
  std::shared_ptr<ProviderContext> context_;
  fs::path root_;
  std::string identity_;
};

// Keeps only the entry names, so a test can compare their order.
std::vector<std::string> names(const std::vector<testing_support::RecordedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The root lists workspaces in server order, B before A:1. The colon in A:1 comes back as A_1.
// Identities are w: plus the workspace id, f: plus the workspace and folder ids joined by the 0x1F
// byte, and d: plus the document id. Size is the content length (zz gives 2) and 0 for
// directories.
TEST_F(ProviderTest, ListChildrenGivesFoldersThenDocumentsInServerOrder) {
  server_.add_workspace("B", "w2");
  server_.add_workspace("A:1", "w1");
  server_.add_folder("w1", std::nullopt, "Zeta", "f1");
  server_.add_folder("w1", std::nullopt, "Alpha", "f2");
  server_.add_folder("w1", "f1", "Sub", "f3");
  server_.add_document("w1", std::nullopt, "z.txt", "zz", "d1");
  server_.add_document("w1", std::nullopt, "a.txt", "a", "d2");
  server_.add_document("w1", "f1", "in.txt", "xyz", "d3");

  auto root = list_children(*context_, RootDir{});
  ASSERT_TRUE(root);
  // B is listed before A_1 because it was added first, so the order is the server's and not
  // alphabetical.
  EXPECT_EQ(*root, (std::vector<PlaceholderEntry>{{"B", "w:w2", 0, true}, {"A_1", "w:w1", 0, true}}));
  auto workspace = list_children(*context_, WorkspaceDir{"w1"});
  ASSERT_TRUE(workspace);
  // Zeta comes before Alpha and z.txt before a.txt: folders first, then documents, each group in
  // server order.
  EXPECT_EQ(*workspace, (std::vector<PlaceholderEntry>{{"Zeta", std::string("f:w1\x1F" "f1"), 0, true},
                                                       {"Alpha", std::string("f:w1\x1F" "f2"), 0, true},
                                                       {"z.txt", "d:d1", 2, false},
                                                       {"a.txt", "d:d2", 1, false}}));
  auto folder = list_children(*context_, FolderDir{"w1", "f1"});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (std::vector<PlaceholderEntry>{{"Sub", std::string("f:w1\x1F" "f3"), 0, true},
                                                    {"in.txt", "d:d3", 3, false}}));
  // Calls one after another: folders, then documents.
  std::vector<std::string> targets;
  // Query strings are cut off, so only the paths are compared. One workspace listing for the root
  // is followed by a folders call and then a documents call for each of the two directories, sent
  // one after another.
  for (const auto& r : server_.requests()) targets.push_back(r.target.substr(0, r.target.find('?')));
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/documents/workspaces", "/api/v1/documents/folders",
                                               "/api/v1/documents/documents", "/api/v1/documents/folders",
                                               "/api/v1/documents/documents"}));
}

TEST_F(ProviderTest, FetchPlaceholdersAnswersInOneTransfer) {
  server_.add_workspace("W", "w1");
  server_.add_folder("w1", std::nullopt, "F", "f1");
  server_.add_document("w1", std::nullopt, "same.txt", "1", "d1");
  server_.add_document("w1", std::nullopt, "same.txt", "22", "d2");
  // A w: identity asks for that workspace's children.
  CF_CALLBACK_INFO info = callback_info("w:w1");
  CF_CALLBACK_PARAMETERS parameters;
  auto [out, err] = printed([&] { on_fetch_placeholders(&info, &parameters); });
  // A successful fetch prints nothing on either stream.
  EXPECT_EQ(out + err, "");
  const auto executes = platform_.executes();
  // All entries go to the platform in a single execute call, not one per entry.
  ASSERT_EQ(executes.size(), 1u);
  const auto& call = executes[0];
  EXPECT_EQ(call.info.StructSize, 48u);
  EXPECT_EQ(call.info.Type, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  EXPECT_EQ(call.info.ConnectionKey, 11);
  EXPECT_EQ(call.info.TransferKey, 22);
  EXPECT_EQ(call.info.RequestKey, 33);
  EXPECT_EQ(call.parameters.ParamSize, 48u);
  EXPECT_EQ(call.parameters.TransferPlaceholders.Flags, 0u);
  EXPECT_EQ(call.parameters.TransferPlaceholders.CompletionStatus, STATUS_SUCCESS);
  // The total is three: one folder plus two documents.
  EXPECT_EQ(call.parameters.TransferPlaceholders.PlaceholderTotalCount, 3);
  EXPECT_EQ(call.parameters.TransferPlaceholders.PlaceholderCount, 3u);
  EXPECT_EQ(call.parameters.TransferPlaceholders.EntriesProcessed, 0u);
  // Both documents of the same name go to the platform.
  EXPECT_EQ(names(call.entries), (std::vector<std::string>{"F", "same.txt", "same.txt"}));
  // The third entry is the second same.txt, with its own size of 2 from the content 22.
  EXPECT_EQ(call.entries[2].size, 2);
}

// A listing error does not stop the loop, so each identity is checked on its own.
TEST_F(ProviderTest, FetchPlaceholdersOfRootAndMalformedIdentitiesListWorkspaces) {
  server_.add_workspace("W", "w1");
  // Each of these falls back to the root listing: an empty identity, f:127 (which has no 0x1F
  // separator), and d:5 (a document, not a directory).
  for (const std::string& identity : {std::string(), std::string("f:127"), std::string("d:5")}) {
    CF_CALLBACK_INFO info = callback_info(identity);
    CF_CALLBACK_PARAMETERS parameters;
    on_fetch_placeholders(&info, &parameters);
    // back() is the transfer made for the identity of this iteration.
    EXPECT_EQ(names(platform_.executes().back().entries), std::vector<std::string>{"W"})
        << testing::PrintToString(identity);
  }
}

// A listing that fails on the server is still answered, so the platform's request is completed and
// not left waiting.
TEST_F(ProviderTest, FailedListingIsAnEmptySuccessfulTransfer) {
  server_.set_fault(Route::kFolders, Fault{.status = 500});
  // This identity is workspace w and folder f, which the failing URL below shows as query
  // parameters.
  CF_CALLBACK_INFO info = callback_info(std::string("f:w\x1F" "f"));
  CF_CALLBACK_PARAMETERS parameters;
  auto [out, err] = printed([&] { on_fetch_placeholders(&info, &parameters); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "FETCH_PLACEHOLDERS: énumération échouée: HTTP status server error (500 Internal Server Error) for url (" +
                     server_.url() +
                     "/api/v1/documents/folders?workspace_id=w&documents_folder_id=f&per_page=1000&page=1)\n");
  // Even after the failure, the platform gets a success status with zero placeholders.
  const auto call = platform_.executes().at(0);
  EXPECT_EQ(call.parameters.TransferPlaceholders.CompletionStatus, STATUS_SUCCESS);
  EXPECT_EQ(call.parameters.TransferPlaceholders.PlaceholderCount, 0u);
  EXPECT_EQ(call.parameters.TransferPlaceholders.PlaceholderTotalCount, 0);

  // The second call makes the transfer call itself fail. Its error is reported under the
  // platform's error text.
  platform_.execute_result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  server_.clear_faults();
  // The same info and parameters are reused. With the faults cleared, the listing succeeds, and
  // only the platform call fails.
  auto [out2, err2] = printed([&] { on_fetch_placeholders(&info, &parameters); });
  EXPECT_EQ(err2, "FETCH_PLACEHOLDERS: TRANSFER_PLACEHOLDERS échoué: Error { code: HRESULT(0x80070005), "
                  "message: \"Accès refusé.\" }\n");
}

TEST_F(ProviderTest, SeedRootReportsEveryOutcome) {
  // seed() returns what one seeding printed on (stdout, stderr), so each outcome can be checked
  // whole.
  auto seed = [&] { return printed([&] { seed_root(*context_, root_.string()); }); };
  // With no workspaces, only a notice is printed and nothing is created.
  EXPECT_EQ(seed(), std::make_pair(std::string("Seed racine: aucun workspace.\n"), std::string()));
  EXPECT_TRUE(platform_.creates().empty());

  // A workspace named ... is created as sans-nom, as the names below show.
  server_.add_workspace("...", "w1");
  server_.add_workspace("Deux", "w2");
  server_.add_workspace("Trois", "w3");
  server_.add_workspace("Quatre", "w4");
  EXPECT_EQ(seed().first, "Seed racine: 4/4 workspace(s) créés.\n");
  const auto create = platform_.creates().back();
  // Placeholders are created under the sync root passed to seed_root.
  EXPECT_EQ(create.base, root_.string());
  EXPECT_EQ(create.flags, CF_CREATE_FLAG_NONE);
  EXPECT_EQ(names(create.entries), (std::vector<std::string>{"sans-nom", "Deux", "Trois", "Quatre"}));
  // Each workspace becomes a directory placeholder with a w: identity.
  EXPECT_EQ(create.entries[0].identity, "w:w1");
  EXPECT_EQ(create.entries[0].attributes, FILE_ATTRIBUTE_DIRECTORY);

  // When the platform reports that they already exist, all four are counted as present, and this
  // is not an error.
  platform_.create_result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(seed().first, "Seed racine: 4 workspace(s) déjà présents.\n");

  // Any other failure is printed on stderr with the processed count. The results the platform
  // gives for each entry are listed under it.
  platform_.create_result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  platform_.entry_result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  platform_.create_processed = 1;
  EXPECT_EQ(seed(), std::make_pair(std::string(),
                                   std::string("CfCreatePlaceholders a échoué: Error { code: HRESULT(0x80070005), "
                                               "message: \"Accès refusé.\" } (processed=1)\n"
                                               "  [0] sans-nom -> HRESULT(0x800700B7)\n"
                                               "  [1] Deux -> HRESULT(0x800700B7)\n"
                                               "  [2] Trois -> HRESULT(0x800700B7)\n")));
}

// Nothing answers on port 1 of loopback, so the first workspace request fails. Only the prefix up
// to the URL is compared, with rfind at 0. The text after it comes from the connection error
// beneath.
TEST(SeedRootUnreachableTest, ReportsTheErrorChain) {
  FakeCloudFiles platform;
  auto client = ApiClient::create("http://127.0.0.1:1", "t");
  ASSERT_TRUE(client);
  ProviderContext context(platform, std::move(*client));
  CaptureStderr();
  seed_root(context, "/nowhere");
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Seed racine échoué: error sending request for url (http://127.0.0.1:1/api/v1/documents/"
                      "workspaces?per_page=1000&page=1): ",
                      0),
            0u)
      << err;
  // A failed listing creates no placeholders.
  EXPECT_TRUE(platform.creates().empty());
}

// One range request: the document size, the requested offset and length, and the number of bytes
// the transfer should carry.
struct RangeCase {
  std::size_t content_size;
  std::int64_t offset, length;
  std::int64_t expected_length;  // bytes transferred from `offset`
};

TEST_F(ProviderTest, FetchDataServesTheRequestedRange) {
  // Traces: 10 bytes asked from 0 with 4096 give 10. 5000 from 4096 gives 5000-4096=904. At or
  // past the end gives 0. Offset -5 with length 10 gives 5 bytes from 0. INT64_MAX plus INT64_MAX
  // gives 0 without overflowing.
  const RangeCase cases[] = {
      {10, 0, 4096, 10},     {5000, 4096, 4096, 904}, {5000, 5000, 10, 0}, {5000, 6000, 10, 0},
      {0, 0, 4096, 0},       {5000, 0, 5000, 5000},   {5000, 10, 20, 20},  {5000, -5, 10, 5},
      {5000, INT64_MAX, INT64_MAX, 0},
  };
  int n = 0;
  for (const RangeCase& c : cases) {
    std::string content(c.content_size, '\0');
    // The content cycles through a to z, so data taken from a wrong offset shows in the
    // comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    // Each case uses its own document id, so every download fetches that case's content.
    const std::string id = "doc" + std::to_string(n++);
    server_.add_document("w", std::nullopt, "f", content, id);
    CF_CALLBACK_INFO info = callback_info("d:" + id);
    CF_CALLBACK_PARAMETERS parameters;
    parameters.FetchData.RequiredFileOffset = c.offset;
    parameters.FetchData.RequiredLength = c.length;
    on_fetch_data(&info, &parameters);
    const auto call = platform_.executes().back();
    EXPECT_EQ(call.info.Type, CF_OPERATION_TYPE_TRANSFER_DATA);
    EXPECT_EQ(call.info.TransferKey, 22);
    EXPECT_EQ(call.parameters.TransferData.CompletionStatus, STATUS_SUCCESS);
    EXPECT_EQ(call.parameters.TransferData.Flags, 0u);
    // The offset is echoed as it was requested, even when it is negative.
    EXPECT_EQ(call.parameters.TransferData.Offset, c.offset);
    EXPECT_EQ(call.parameters.TransferData.Length, c.expected_length) << c.offset << "+" << c.length;
    // A negative offset is clamped to 0 to find the expected bytes. For -5, that gives the first 5
    // characters.
    const std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(c.offset, 0));
    EXPECT_EQ(call.data, c.expected_length == 0 ? "" : content.substr(start, static_cast<std::size_t>(c.expected_length)));
    if (c.expected_length == 0) {
      // An empty transfer carries no buffer.
      EXPECT_EQ(call.parameters.TransferData.Buffer, nullptr);
    }
  }
  // Each request gets exactly one transfer, including the empty ones.
  EXPECT_EQ(platform_.executes().size(), std::size(cases));  // one transfer per request
}

TEST_F(ProviderTest, FetchDataRefusesBadIdentitiesAndFailedDownloads) {
  server_.add_document("w", std::nullopt, "f", "douze", "12");
  CF_CALLBACK_PARAMETERS parameters;
  parameters.FetchData.RequiredFileOffset = 4096;
  parameters.FetchData.RequiredLength = 8192;
  // Refused identities: a workspace, a folder, a d with nothing after it, and an empty one. Each
  // is answered with failure, no buffer, and the offset and length echoed as requested.
  for (const std::string& identity : {std::string("w:12"), std::string(std::string("f:1\x1F" "2")), std::string("d"),
                                     std::string()}) {
    CF_CALLBACK_INFO info = callback_info(identity);
    auto [out, err] = printed([&] { on_fetch_data(&info, &parameters); });
    EXPECT_EQ(err, "FETCH_DATA: identité de document invalide\n");
    const auto call = platform_.executes().back();
    EXPECT_EQ(call.parameters.TransferData.CompletionStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(call.parameters.TransferData.Buffer, nullptr);
    EXPECT_EQ(call.parameters.TransferData.Offset, 4096);
    EXPECT_EQ(call.parameters.TransferData.Length, 8192);
  }

  // As this expectation shows, the character after d is not checked: dX12 fetches document 12,
  // whose content is douze.
  CF_CALLBACK_INFO accepted = callback_info("dX12");
  parameters.FetchData.RequiredFileOffset = 0;
  // With offset 0 and length 8192, the transfer is cut to the 5 bytes of douze.
  on_fetch_data(&accepted, &parameters);
  EXPECT_EQ(platform_.executes().back().data, "douze");

  // A document the server does not have fails with its 404 and is answered as unsuccessful.
  CF_CALLBACK_INFO missing = callback_info("d:absent");
  auto [out, err] = printed([&] { on_fetch_data(&missing, &parameters); });
  EXPECT_EQ(err, "FETCH_DATA: téléchargement absent échoué: HTTP status client error (404 Not Found) for url (" +
                     server_.url() + "/api/v1/documents/documents/absent/blob)\n");
  EXPECT_EQ(platform_.executes().back().parameters.TransferData.CompletionStatus, STATUS_UNSUCCESSFUL);

  // When the platform refuses the transfer, that refusal is what gets reported.
  platform_.execute_result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  CF_CALLBACK_INFO refused = callback_info("d:12");
  auto [out2, err2] = printed([&] { on_fetch_data(&refused, &parameters); });
  EXPECT_EQ(err2, "FETCH_DATA: TRANSFER_DATA échoué: Error { code: HRESULT(0x80070005), message: \"Accès refusé.\" }\n");
}

// A placeholder is uploaded only when it is not marked in sync, whatever its bytes are.
TEST_F(ProviderTest, WriteBackUpdatesChangedPlaceholdersOnly) {
  server_.add_document("w1", std::nullopt, "notes.md", "old", "d1");
  const std::string path = file(root_ / "notes.md", "new text");
  // The file differs from the server's copy, but it is marked in sync, so nothing is sent.
  platform_.set_placeholder(path, {"d:d1", true});
  auto [out, err] = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(out + err, "");  // in sync: nothing to send
  EXPECT_TRUE(server_.requests().empty());

  // Once marked not in sync, it is uploaded and then marked in sync again.
  platform_.set_placeholder(path, {"d:d1", false});
  std::tie(out, err) = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(out, "write-back: maj document d1 (notes.md)\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(server_.document("d1")->content, "new text");
  EXPECT_TRUE(platform_.placeholder(path)->in_sync);
  const auto request = server_.requests().back();
  // The multipart body carries the file name, and a content type taken from the .md extension.
  EXPECT_NE(request.body.find("filename=\"notes.md\"\r\nContent-Type: text/markdown\r\n"), std::string::npos);

  // A placeholder without a document identity is left alone.
  platform_.set_placeholder(path, {"w:w1", false});
  std::tie(out, err) = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(out + err, "");
  // Every handle the write-back opened has been closed again.
  EXPECT_EQ(platform_.open_handles(), 0);
}

// Files with no placeholder state become new documents, in the workspace or folder of their parent
// placeholder.
TEST_F(ProviderTest, WriteBackCreatesNewFilesInWorkspacesAndFolders) {
  fs::create_directories(root_ / "W" / "F");
  platform_.set_placeholder((root_ / "W").string(), {"w:w1", true});
  // The folder id contains a space, to check that it is sent unchanged.
  platform_.set_placeholder((root_ / "W" / "F").string(), {std::string("f:w1\x1F" "f 1"), true});
  // The upper-case extension still gives application/pdf, as checked below.
  const std::string in_workspace = file(root_ / "W" / "rapport.PDF", "%PDF-1.7");
  const std::string in_folder = file(root_ / "W" / "F" / "t.txt", "texte");

  auto [out, err] = printed([&] {
    write_back_path(*context_, in_workspace);
    write_back_path(*context_, in_folder);
  });
  EXPECT_EQ(err, "");
  const auto documents = server_.documents();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(out, "write-back: créé document " + documents[0].id + " (rapport.PDF)\n" +
                     "write-back: créé document " + documents[1].id + " (t.txt)\n");
  EXPECT_EQ(documents[0].workspace_id, "w1");
  EXPECT_EQ(documents[0].folder_id, std::nullopt);
  EXPECT_EQ(documents[0].content, "%PDF-1.7");
  EXPECT_EQ(documents[1].folder_id, "f 1");
  // After the upload, the local file becomes a placeholder that carries the new document's
  // identity.
  EXPECT_EQ(platform_.placeholder(in_workspace)->identity, "d:" + documents[0].id);
  EXPECT_TRUE(platform_.placeholder(in_folder)->in_sync);
  const auto requests = server_.requests();
  EXPECT_NE(requests[0].body.find("Content-Type: application/pdf"), std::string::npos);
  // A file whose parent is a workspace is sent without a folder field.
  EXPECT_EQ(requests[0].body.find("documents_folder_id"), std::string::npos);
  EXPECT_NE(requests[1].body.find("name=\"documents_folder_id\"\r\n\r\nf 1\r\n"), std::string::npos);
  // Both the file's handle and its parent's handle are closed.
  EXPECT_EQ(platform_.open_handles(), 0);
}

// Every path here ends quietly, with no request and no output.
TEST_F(ProviderTest, WriteBackSkipsWhatIsNotANewDocument) {
  fs::create_directories(root_ / "local");
  fs::create_directories(root_ / "W" / "dir");
  // The sync root has an empty identity, which is read as the root, and nothing is created at the
  // root.
  platform_.set_placeholder(root_.string(), {"", true});  // the sync root: no identity
  platform_.set_placeholder((root_ / "W").string(), {"w:w1", true});
  const std::string paths[] = {
      file(root_ / "at-root.txt", "x"),          // parent is the root
      file(root_ / "local" / "in-local.txt", "x"),  // parent is not a placeholder
      (root_ / "W" / "dir").string(),            // a directory
      (root_ / "W" / "gone.txt").string(),       // no such file
  };
  for (const std::string& path : paths) {
    auto [out, err] = printed([&] { write_back_path(*context_, path); });
    EXPECT_EQ(out + err, "") << path;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(platform_.open_handles(), 0);
}

// The fault hits only the first update request, so the retry below succeeds.
TEST_F(ProviderTest, RefusedUploadLeavesThePlaceholderNotInSync) {
  server_.add_document("w1", std::nullopt, "a.txt", "old", "d1");
  const std::string path = file(root_ / "a.txt", "mine");
  platform_.set_placeholder(path, {"d:d1", false});
  server_.set_fault(Route::kUpdate, Fault{.status = 500, .times = 1});
  auto [out, err] = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(out, "");
  // The error is printed, and the placeholder is not marked in sync.
  EXPECT_EQ(err, "write-back " + path + ": HTTP status server error (500 Internal Server Error) for url (" +
                     server_.url() + "/api/v1/documents/documents/d1)\n");
  EXPECT_FALSE(platform_.placeholder(path)->in_sync);
  // The server still holds the old content.
  EXPECT_EQ(server_.document("d1")->content, "old");
  // The next close sends it again.
  std::tie(out, err) = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(out, "write-back: maj document d1 (a.txt)\n");
  EXPECT_EQ(server_.document("d1")->content, "mine");
}

// The document is created on the server first. Converting the local file afterwards fails, and
// that failure is printed with its HRESULT.
TEST_F(ProviderTest, ConversionFailureIsReportedWithItsHresult) {
  fs::create_directories(root_ / "W");
  platform_.set_placeholder((root_ / "W").string(), {"w:w1", true});
  // The byte 0xFF makes the file name invalid UTF-8.
  const std::string path = file(root_ / "W" / "\xFF.bin", "x");
  platform_.convert_result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  auto [out, err] = printed([&] { write_back_path(*context_, path); });
  EXPECT_EQ(err, "write-back " + path + ": Accès refusé. (0x80070005)\n");
  // A name that is not text is sent as "document".
  EXPECT_EQ(server_.documents().at(0).name, "document");
  EXPECT_EQ(platform_.open_handles(), 0);
}

TEST_F(ProviderTest, CloseNotificationsQueueFullPaths) {
  // The volume name is empty, so the normalized path alone gives the full path.
  const std::u16string volume = u"";
  const std::u16string path16 = utf8_to_utf16(root_.string() + "/x.txt");
  CF_CALLBACK_INFO info = callback_info("");
  info.VolumeDosName = volume.c_str();
  info.NormalizedPath = path16.c_str();
  CF_CALLBACK_PARAMETERS parameters;
  on_close_completion(&info, &parameters);
  const std::u16string empty;
  info.NormalizedPath = empty.c_str();
  on_close_completion(&info, &parameters);  // no path: nothing queued
  // A name that is not UTF-8 comes with its bytes escaped, and is queued with them.
  const std::u16string escaped = utf8_to_utf16(root_.string() + "/caf") + char16_t{0xDCE9};
  info.NormalizedPath = escaped.c_str();
  on_close_completion(&info, &parameters);
  // Closing the queue makes receive return nothing once the queued paths are drained, instead of
  // blocking.
  context_->write_back_tx.close();
  EXPECT_EQ(context_->write_back_tx.receive(), root_.string() + "/x.txt");
  EXPECT_EQ(context_->write_back_tx.receive(), root_.string() + "/caf\xE9");
  EXPECT_EQ(context_->write_back_tx.receive(), std::nullopt);
}

// A new file is uploaded only after a quiet period with no further close of it. Each close
// restarts that period.
TEST_F(ProviderTest, NewFilesGoUpOnlyOnceQuiet) {
  fs::create_directories(root_ / "W");
  platform_.set_placeholder((root_ / "W").string(), {"w:w1", true});
  // One second of quiet, well beyond the 5×50 ms of closes below.
  context_->new_file_quiet_period = std::chrono::milliseconds(1000);
  // The worker gets its own reference to the context.
  std::thread worker(write_back_worker, context_);
  const auto closed = [&](const std::string& path) {
    const std::u16string wide = utf8_to_utf16(path);
    CF_CALLBACK_INFO info = callback_info("");
    info.NormalizedPath = wide.c_str();
    // The handler does not read its parameters, so null is passed.
    on_close_completion(&info, nullptr);
  };
  // An editor's temporary, closed and then renamed away: it never goes up.
  const std::string temporary = file(root_ / "W" / ".notes.txt.swp", "draft");
  closed(temporary);
  // By its due time, the temporary no longer exists. It is dropped without an error.
  fs::rename(temporary, root_ / "W" / "elsewhere");
  // A file closed again and again goes up once, after the last close.
  const std::string kept = file(root_ / "W" / "notes.txt", "v1");
  // Capture starts only now, and the temporary prints nothing.
  CaptureStdout();
  CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    closed(kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After about 250 ms, the file has been closed again within the quiet period, so nothing has
  // been uploaded yet.
  EXPECT_TRUE(server_.documents().empty());  // not quiet yet
  while (server_.documents().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After the upload, the worker has no waiting files left, so closing the queue makes it return.
  context_->write_back_tx.close();
  worker.join();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");  // the temporary, gone, is passed over in silence
  // Five closes produced a single document.
  ASSERT_EQ(server_.documents().size(), 1u);
  EXPECT_EQ(server_.documents()[0].name, "notes.txt");
  EXPECT_EQ(out, "write-back: créé document " + server_.documents()[0].id + " (notes.txt)\n");
}

// A path already waiting in the queue is not added again. Once it has been taken, it can be queued
// anew.
TEST(WriteBackQueueTest, PathAlreadyWaitingIsNotQueuedAgain) {
  WriteBackQueue queue;
  for (const char* path : {"/r/a", "/r/b", "/r/a", "/r/a", "/r/b"}) queue.send(path);
  // The two sends each of a and b collapsed into one entry per path.
  EXPECT_EQ(queue.receive(), "/r/a");
  queue.send("/r/a");  // taken already: closed again, it goes again
  queue.send("/r/c");
  queue.close();
  std::vector<std::string> rest;
  while (auto path = queue.receive()) rest.push_back(*path);
  // After close, receive still hands out the waiting paths and then ends.
  EXPECT_EQ(rest, (std::vector<std::string>{"/r/b", "/r/a", "/r/c"}));
}

// Write-back does not wait for the seeding. The workspace listing is held for 1.5 s while an
// update goes up.
TEST_F(ProviderTest, CloseNotificationDuringSeedingIsHandledWithoutWaiting) {
  server_.add_workspace("W", "w1");
  server_.add_document("w1", std::nullopt, "a.txt", "old", "d1");
  const std::string path = file(root_ / "a.txt", "edited");
  platform_.set_placeholder(path, {"d:d1", false});
  server_.set_fault(Route::kWorkspaces, Fault{.delay = std::chrono::milliseconds(1500)});

  std::thread worker(write_back_worker, context_);
  std::atomic<bool> seeded{false};
  CaptureStdout();
  std::thread seeding([&] {
    seed_root(*context_, root_.string());
    seeded = true;
  });
  // Wait until the seeding's listing is at the server, then close the file.
  while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::u16string path16 = utf8_to_utf16(path);
  CF_CALLBACK_INFO info = callback_info("");
  info.NormalizedPath = path16.c_str();
  on_close_completion(&info, nullptr);
  while (server_.document("d1")->updates == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // seeded is still false, so the seeding had not finished when the update was applied.
  EXPECT_FALSE(seeded.load());  // the update went up while seeding still waited
  seeding.join();
  context_->write_back_tx.close();
  worker.join();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("write-back: maj document d1 (a.txt)\n"), std::string::npos);
  // Both operations still complete and report.
  EXPECT_NE(out.find("Seed racine: 1/1 workspace(s) créés.\n"), std::string::npos);
}

}  // namespace
}  // namespace plenda
