// The Cloud Files layer against the recording stand-in cldapi.dll beside
// the test program: what the portable calls become at the platform's
// interface, and what the platform's callbacks become for the handlers.

#include "platform/cloud_files.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/windows/testing/standin_log.h"
#include "sync/provider/context.h"
#include "sync/provider/placeholder.h"
#include "sync/shell/registration.h"

#include <windows.h>

namespace plenda {
namespace {

namespace fs = std::filesystem;

// What one callback received, as the handlers see it.
struct Received {
  // The platform's structures are copied by value so they stay readable after the callback
  // returns.
  CF_CALLBACK_INFO info;
  CF_CALLBACK_PARAMETERS parameters;
  // The FileIdentity bytes as a string; empty when the platform passed none, as for the sync root.
  std::string identity;
  std::string path;  // callback_path
};

// State shared between the callbacks and the tests: callbacks append to calls, and tests set
// content and children before running a command.
struct Recorder {
  // Guards calls, which the callbacks append to and received() copies.
  std::mutex mutex;
  std::vector<Received> calls;
  std::string content;  // what a FETCH_DATA answer serves
  // The entries a FETCH_PLACEHOLDERS answer transfers, in order.
  std::vector<PlaceholderEntry> children;
};

// One recorder for the whole process; its address is the callback context given at connection,
// which the listing test checks comes back unchanged.
Recorder recorder;
// Set once in SetUpTestSuite; the callbacks have no other way to reach the layer.
CloudFiles* platform_under_test = nullptr;

void remember(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters) {
  // The path is resolved through the layer under test, so tests see what handlers get from
  // callback_path rather than the raw fields.
  Received received{*info, *parameters, {}, platform_under_test->callback_path(*info)};
  if (info->FileIdentity != nullptr) {
    received.identity.assign(static_cast<const char*>(info->FileIdentity), info->FileIdentityLength);
  }
  // The lock is held only for the append, after the copy is built.
  std::lock_guard lock(recorder.mutex);
  recorder.calls.push_back(received);
}

void list(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters) {
  remember(info, parameters);
  // The answer points into infos, so infos must outlive the CfExecute call below.
  CreateInfos infos(recorder.children);
  CF_OPERATION_INFO operation = operation_answering(info, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  CF_OPERATION_PARAMETERS answer;
  // Total and count are both the full list, so everything goes in one answer; with two children,
  // both are 2.
  answer.TransferPlaceholders.PlaceholderTotalCount = static_cast<std::int64_t>(infos.count());
  answer.TransferPlaceholders.PlaceholderArray = infos.data();
  answer.TransferPlaceholders.PlaceholderCount = static_cast<std::uint32_t>(infos.count());
  EXPECT_EQ(platform_under_test->CfExecute(&operation, &answer), S_OK);
  // The layer writes back how many entries it processed; anything short of all of them fails the
  // test.
  EXPECT_EQ(answer.TransferPlaceholders.EntriesProcessed, infos.count());
}

void serve_range(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* parameters) {
  remember(info, parameters);
  // Clamps the requested range to the content: for offset 4096 and length 4096 against 5000 bytes,
  // end is min(8192, 5000) = 5000, so 904 bytes are sent.
  const std::int64_t start = parameters->FetchData.RequiredFileOffset;
  const std::int64_t end =
      std::min<std::int64_t>(start + parameters->FetchData.RequiredLength, std::ssize(recorder.content));
  CF_OPERATION_INFO operation = operation_answering(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  CF_OPERATION_PARAMETERS answer;
  answer.TransferData.Buffer = recorder.content.data() + start;
  answer.TransferData.Offset = start;
  answer.TransferData.Length = end - start;
  EXPECT_EQ(platform_under_test->CfExecute(&operation, &answer), S_OK);
}

// Three handlers and the terminating NONE entry that ends the table; the connection test expects
// only the three in the log.
constexpr CF_CALLBACK_REGISTRATION kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, list},
    {CF_CALLBACK_TYPE_FETCH_DATA, serve_range},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, remember},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

using testing_support::hex;
using testing_support::whole_file;

// One process, one stand-in: the log and the command folder are shared by
// every test, and each test reads the log from where it began.
class CloudFilesWindowsTest : public testing::Test {
 protected:
  // Runs once before any test. A folder named after the process id keeps parallel runs apart, and
  // removing it first drops whatever an earlier run with the same id left.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("plenda_cf_" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "commands");
    fs::create_directories(dir_ / "HQ");
    SetEnvironmentVariableW(L"PLENDA_CLDAPI_LOG", (dir_ / "calls.log").wstring().c_str());
    SetEnvironmentVariableW(L"PLENDA_CLDAPI_COMMANDS", (dir_ / "commands").wstring().c_str());
    platform_ = make_cloud_files().release();  // callbacks may use it to the end
    platform_under_test = platform_;
    // Registration comes before connection; recorder becomes the callback context, and key_
    // receives the connection key the tests compare against.
    ASSERT_EQ(register_sync_root(*platform_, root()), S_OK);
    const std::u16string wide = utf8_to_utf16(root());
    ASSERT_EQ(platform_->CfConnectSyncRoot(wide.c_str(), kTable, &recorder,
                                           CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO |
                                               CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH,
                                           &key_),
              S_OK);
  }

  void SetUp() override {
    // Marks where this test's part of the shared log begins; a missing log counts as empty.
    log_start_ = fs::exists(dir_ / "calls.log") ? fs::file_size(dir_ / "calls.log") : 0;
    std::lock_guard lock(recorder.mutex);
    // Tests that call SetUp again mid-test rely on this to drop the callbacks of their preparation
    // steps.
    recorder.calls.clear();
  }

  static std::string root() { return (dir_ / "HQ").string(); }

  // Has the stand-in run `command` and waits until its callback returned.
  static void run(const std::string& command) {
    // Gives each command its own sequence number, never reset between tests.
    static int next = 0;
    testing_support::run_standin_command(dir_ / "commands", next++, command);
  }

  // The calls named `name` logged since the test began.
  std::vector<rapidjson::Document> calls(const std::string& name) const {
    // Reads the whole log and skips the bytes that were already there when the test began.
    return testing_support::standin_calls(whole_file(dir_ / "calls.log").substr(log_start_), name);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(recorder.mutex);
    return recorder.calls;
  }

  // Shared by all tests for the life of the process.
  static inline fs::path dir_;
  static inline CloudFiles* platform_ = nullptr;
  static inline CF_CONNECTION_KEY key_ = 0;
  // Byte offset into calls.log; the connection test sets it to zero to see the suite's set-up.
  std::size_t log_start_ = 0;
};

TEST_F(CloudFilesWindowsTest, RegistrationReachesThePlatformFieldByField) {
  // The suite already registered once, but only this second registration falls after log_start_,
  // so exactly one call is seen.
  ASSERT_EQ(register_sync_root(*platform_, root()), S_OK);
  const auto registered = calls("CfRegisterSyncRoot");
  ASSERT_EQ(registered.size(), 1u);
  const auto& call = registered[0];
  EXPECT_EQ(call["struct_size"].GetInt64(), 72);
  EXPECT_STREQ(call["provider_name"].GetString(), "Plenda");
  EXPECT_STREQ(call["provider_version"].GetString(), "1.0");
  EXPECT_EQ(call["sync_root_identity"].GetString(), hex("plenda-hq"));
  EXPECT_STREQ(call["file_identity"].GetString(), "");
  EXPECT_EQ(call["provider_id"].GetString(), std::string(32, '0'));
  EXPECT_EQ(call["policies_size"].GetInt64(), 24);
  // 2 << 16 is 131072, the same for both policies.
  EXPECT_EQ(call["hydration"].GetInt64(), 2 << 16);
  EXPECT_EQ(call["population"].GetInt64(), 2 << 16);
  EXPECT_EQ(call["in_sync"].GetInt64(), 0);
  EXPECT_EQ(call["flags"].GetInt64(), 1);
}

TEST_F(CloudFilesWindowsTest, ConnectionHandsTheTableAndFlagsOn) {
  // The connection of the suite's set-up, read from the start of the log.
  log_start_ = 0;
  // Only the set-up connects, so there is one call across the whole log.
  const auto connected = calls("CfConnectSyncRoot");
  ASSERT_EQ(connected.size(), 1u);
  const auto& types = connected[0]["callbacks"].GetArray();
  ASSERT_EQ(types.Size(), 3u);
  EXPECT_EQ(types[0].GetInt64(), 3);  // FETCH_PLACEHOLDERS
  EXPECT_EQ(types[1].GetInt64(), 0);  // FETCH_DATA
  EXPECT_EQ(types[2].GetInt64(), 6);  // NOTIFY_FILE_CLOSE_COMPLETION
  // The two connect flags of the set-up, combined.
  EXPECT_EQ(connected[0]["flags"].GetInt64(), 6);
  EXPECT_EQ(connected[0]["key"].GetInt64(), key_);
}

TEST_F(CloudFilesWindowsTest, ListingTransfersEveryEntryWithItsKeysAndIdentity) {
  // A folder with a non-ASCII name and a 5000-byte document, so the listing covers both kinds of
  // entry and UTF-8 names.
  recorder.children = {{"Dossier é", folder_identity("12", "7"), 0, true},
                       {"note.txt", document_identity("9"), 5000, false}};
  // An empty path after the tab asks for the listing of the sync root.
  run("fetch_placeholders\t");
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info.CallbackContext, &recorder);
  EXPECT_EQ(got[0].identity, "");  // the root has none
  EXPECT_EQ(got[0].info.ConnectionKey, key_);
  // Compared as paths so that separator spelling does not matter.
  EXPECT_EQ(fs::path(got[0].path), fs::path(root()));

  const auto executed = calls("CfExecute");
  ASSERT_EQ(executed.size(), 1u);
  const auto& call = executed[0];
  EXPECT_EQ(call["struct_size"].GetInt64(), 48);
  EXPECT_EQ(call["param_size"].GetInt64(), 48);
  EXPECT_EQ(call["type"].GetInt64(), CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  // The answer must carry back the keys of the request it answers, taken from the recorded
  // callback.
  EXPECT_EQ(call["transfer_key"].GetInt64(), got[0].info.TransferKey);
  EXPECT_EQ(call["request_key"].GetInt64(), got[0].info.RequestKey);
  EXPECT_EQ(call["correlation_vector"].GetInt64(), 0);
  EXPECT_EQ(call["total"].GetInt64(), 2);
  EXPECT_EQ(call["count"].GetInt64(), 2);
  const auto& entries = call["entries"].GetArray();
  ASSERT_EQ(entries.Size(), 2u);
  EXPECT_STREQ(entries[0]["name"].GetString(), "Dossier é");
  EXPECT_EQ(entries[0]["identity"].GetString(), hex(folder_identity("12", "7")));
  EXPECT_EQ(entries[0]["attributes"].GetInt64(), 0x10);
  EXPECT_EQ(entries[0]["size"].GetInt64(), 0);
  EXPECT_STREQ(entries[1]["name"].GetString(), "note.txt");
  EXPECT_EQ(entries[1]["identity"].GetString(), hex("d:9"));
  EXPECT_EQ(entries[1]["attributes"].GetInt64(), 0x80);
  EXPECT_EQ(entries[1]["size"].GetInt64(), 5000);
  EXPECT_EQ(entries[1]["flags"].GetInt64(), 2);
  // The listing creates real entries under the root: a folder and a regular file.
  EXPECT_TRUE(fs::is_directory(dir_ / "HQ" / u8"Dossier é"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "HQ" / "note.txt"));
}

TEST_F(CloudFilesWindowsTest, HydrationSeesTheRequestedRangeAndWritesItExactly) {
  // The document is listed first so that range.bin exists as a 5000-byte placeholder the fetch
  // commands can name.
  recorder.children = {{"range.bin", document_identity("41"), 5000, false}};
  run("fetch_placeholders\t");
  recorder.content.clear();
  // A byte pattern derived from the index, so any shifted or misplaced range changes the file's
  // content.
  for (int i = 0; i < 5000; ++i) recorder.content += static_cast<char>(i * 7 + 3);
  // A table of ranges: the platform's numbers arrive unchanged.
  struct Case {
    std::int64_t offset, length, transferred;
  } cases[] = {{4096, 4096, 904}, {0, 4096, 4096}};
  for (const Case& c : cases) {
    // Restarts the log window and clears the recorder so each case sees only its own callback and
    // CfExecute.
    SetUp();
    run("fetch_data\trange.bin\t" + std::to_string(c.offset) + "\t" + std::to_string(c.length));
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].identity, "d:41");
    EXPECT_EQ(got[0].info.FileSize, 5000);
    EXPECT_EQ(got[0].parameters.FetchData.RequiredFileOffset, c.offset);
    EXPECT_EQ(got[0].parameters.FetchData.RequiredLength, c.length);
    const auto executed = calls("CfExecute");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0]["type"].GetInt64(), CF_OPERATION_TYPE_TRANSFER_DATA);
    EXPECT_EQ(executed[0]["offset"].GetInt64(), c.offset);
    EXPECT_EQ(executed[0]["length"].GetInt64(), c.transferred);
    EXPECT_STREQ(executed[0]["status"].GetString(), "0x00000000");
    EXPECT_STREQ(executed[0]["path"].GetString(), "range.bin");
  }
  // Both ranges land at their offsets, so the hydrated file equals content byte for byte.
  EXPECT_EQ(whole_file(dir_ / "HQ" / "range.bin"), recorder.content);
}

TEST_F(CloudFilesWindowsTest, CloseNamesTheFullPathThatOpensForSync) {
  recorder.children = {{"closed.txt", document_identity("5"), 0, false}};
  run("fetch_placeholders\t");
  // Keeps the listing out of what the close check reads.
  SetUp();
  run("close\tclosed.txt");
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(fs::path(got[0].path), dir_ / "HQ" / "closed.txt");
  // The path the close callback reports must be usable as is to reopen the file.
  auto handle = platform_->open_for_sync(got[0].path);
  ASSERT_TRUE(handle) << handle.error().one_line();
  platform_->CloseHandle(*handle);
}

TEST_F(CloudFilesWindowsTest, PlaceholderStateFollowsConversionChangeAndMarking) {
  const fs::path file = dir_ / "HQ" / "new.txt";
  // A plain file written outside the layer, not yet a placeholder.
  std::ofstream(file, std::ios::binary) << "first";
  auto handle = platform_->open_for_sync(file.string());
  ASSERT_TRUE(handle) << handle.error().one_line();
  auto state = read_placeholder_state(*platform_, file.string());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->is_placeholder);
  // read_placeholder_state returns an open handle that the caller must close.
  platform_->CloseHandle(state->handle);

  const std::string identity = document_identity("77");
  // Converting with MARK_IN_SYNC sets the placeholder state and the in-sync flag in one call,
  // storing the identity as given.
  ASSERT_EQ(platform_->CfConvertToPlaceholder(*handle, identity.data(), static_cast<std::uint32_t>(identity.size()),
                                              CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr),
            S_OK);
  state = read_placeholder_state(*platform_, file.string());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_placeholder);
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(state->identity, identity);
  platform_->CloseHandle(state->handle);

  // Rewriting the content clears in-sync while the conversion handle stays open.
  std::ofstream(file, std::ios::binary) << "second, longer";
  state = read_placeholder_state(*platform_, file.string());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->in_sync);
  auto content = platform_->read_content(state->handle);
  ASSERT_TRUE(content) << content.error().one_line();
  EXPECT_EQ(*content, "second, longer");
  // Marks the new content as in sync again, through the handle from read_placeholder_state.
  EXPECT_EQ(platform_->CfSetInSyncState(state->handle, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr),
            S_OK);
  platform_->CloseHandle(state->handle);
  // All handles are closed before the state is read again.
  platform_->CloseHandle(*handle);
  state = read_placeholder_state(*platform_, file.string());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->in_sync);
  platform_->CloseHandle(state->handle);

  const auto marked = calls("CfSetInSyncState");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0]["state"].GetInt64(), 1);
  // No USN was passed, so the log shows 0.
  EXPECT_EQ(marked[0]["usn"].GetInt64(), 0);
}

TEST_F(CloudFilesWindowsTest, ReadContentStartsAtTheBeginningWhateverTheFilePointer) {
  const fs::path file = dir_ / "HQ" / "read.bin";
  // 200000 bytes in a pattern with a period of 251, so content read from a wrong offset would not
  // match.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  std::ofstream(file, std::ios::binary) << bytes;
  auto handle = platform_->open_for_sync(file.string());
  ASSERT_TRUE(handle);
  char skipped[100];
  DWORD got = 0;
  // Moves the handle's file pointer 100 bytes forward before read_content runs.
  ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(*handle), skipped, sizeof skipped, &got, nullptr));
  auto content = platform_->read_content(*handle);
  ASSERT_TRUE(content) << content.error().one_line();
  // All 200000 bytes must come back from offset 0, in spite of the earlier read.
  EXPECT_EQ(*content, bytes);
  platform_->CloseHandle(*handle);
}

TEST_F(CloudFilesWindowsTest, OpenHandlesTellFoldersFromFilesAndPathsTellWhatExists) {
  const fs::path folder = dir_ / "HQ" / u8"Dossier é";
  // The layer takes UTF-8 paths; path::string() would give the ANSI code page.
  const auto utf8 = [](const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  fs::create_directories(folder);
  std::ofstream(folder / "note.txt") << "x";
  struct Case {
    fs::path path;
    bool directory;
  };
  // A folder and a file inside it, each opened and asked whether it is a directory.
  for (const Case& c : {Case{folder, true}, Case{folder / "note.txt", false}}) {
    EXPECT_TRUE(platform_->exists(utf8(c.path))) << c.path;
    auto handle = platform_->open_for_sync(utf8(c.path));
    ASSERT_TRUE(handle) << c.path;
    EXPECT_EQ(platform_->is_directory(*handle), c.directory) << c.path;
    platform_->CloseHandle(*handle);
  }
  // A missing name in an existing folder reports false rather than failing.
  EXPECT_FALSE(platform_->exists(utf8(folder / "absent.txt")));
}

TEST_F(CloudFilesWindowsTest, OpeningAMissingFileGivesTheSystemError) {
  auto handle = platform_->open_for_sync((dir_ / "HQ" / "absent.txt").string());
  ASSERT_FALSE(handle);
  // Error 2 is the system's file-not-found code, carried in the message.
  EXPECT_NE(handle.error().message().find("(os error 2)"), std::string::npos) << handle.error().message();
}

TEST_F(CloudFilesWindowsTest, SystemTextsForHresults) {
  EXPECT_FALSE(platform_->hresult_message(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)).empty());
  const std::string text = platform_->hresult_message(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  ASSERT_FALSE(text.empty());
  // The system's text ends with a line break, which the layer removes.
  EXPECT_NE(text.back(), '\n');
  // A code with no system text gives an empty string.
  EXPECT_EQ(platform_->hresult_message(static_cast<HRESULT>(0xA0001234u)), "");
}

}  // namespace
}  // namespace plenda
