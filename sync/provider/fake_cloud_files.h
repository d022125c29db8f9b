// A platform for provider tests: records what the handlers pass and keeps
// placeholder state in memory, keyed by the real path of each file. It checks
// the handlers' side of the contract only; the product's platform is the
// FUSE filesystem.

#ifndef PLENDA_SYNC_PROVIDER_FAKE_CLOUD_FILES_H_
#define PLENDA_SYNC_PROVIDER_FAKE_CLOUD_FILES_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud_files.h"

namespace plenda::testing_support {

struct RecordedEntry {
  std::string name;
  std::string identity;
  std::uint32_t attributes = 0;
  std::int64_t size = 0;
  std::uint32_t flags = 0;
  std::int64_t times[4] = {};
};

struct CreateCall {
  std::string base;
  std::vector<RecordedEntry> entries;
  std::uint32_t flags = 0;
};

struct ExecuteCall {
  CF_OPERATION_INFO info;
  CF_OPERATION_PARAMETERS parameters;
  std::vector<RecordedEntry> entries;  // TRANSFER_PLACEHOLDERS
  std::string data;                    // TRANSFER_DATA
};

struct FakePlaceholder {
  std::string identity;
  bool in_sync = true;
};

class FakeCloudFiles : public CloudFiles {
 public:
  HRESULT CfRegisterSyncRoot(const char16_t*, const CF_SYNC_REGISTRATION*, const CF_SYNC_POLICIES*,
                             std::uint32_t) override;
  HRESULT CfUnregisterSyncRoot(const char16_t*) override;
  HRESULT CfConnectSyncRoot(const char16_t*, const CF_CALLBACK_REGISTRATION*, const void*, std::uint32_t,
                            CF_CONNECTION_KEY*) override;
  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY) override;
  HRESULT CfCreatePlaceholders(const char16_t* base, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                               std::uint32_t flags, std::uint32_t* processed) override;
  HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) override;
  HRESULT CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS info_class, void* buffer,
                               std::uint32_t length, std::uint32_t* returned) override;
  HRESULT CfConvertToPlaceholder(PlatformHandle handle, const void* identity, std::uint32_t length,
                                 std::uint32_t flags, USN*, void*) override;
  HRESULT CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t flags, USN*) override;
  std::optional<USN> file_usn(PlatformHandle) override { return std::nullopt; }
  Result<PlatformHandle> open_for_sync(const std::string& path) override;
  void CloseHandle(PlatformHandle handle) override;
  bool is_directory(PlatformHandle handle) override;
  bool exists(const std::string& path) override;
  Result<std::string> read_content(PlatformHandle handle) override;
  std::string callback_path(const CF_CALLBACK_INFO& info) override;
  std::string hresult_message(HRESULT hr) override;

  // What the next calls answer.
  HRESULT create_result = S_OK;
  std::uint32_t create_processed = 0;  // with a failing create_result
  HRESULT entry_result = S_OK;         // written into every entry on failure
  HRESULT execute_result = S_OK;
  HRESULT convert_result = S_OK;

  // Placeholder state by path; a path not here is a plain file.
  void set_placeholder(const std::string& path, FakePlaceholder state);
  std::optional<FakePlaceholder> placeholder(const std::string& path) const;

  std::vector<CreateCall> creates() const;
  std::vector<ExecuteCall> executes() const;
  int open_handles() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakePlaceholder> placeholders_;
  std::map<PlatformHandle, std::string> handles_;
  std::vector<CreateCall> creates_;
  std::vector<ExecuteCall> executes_;
};

}  // namespace plenda::testing_support

#endif  // PLENDA_SYNC_PROVIDER_FAKE_CLOUD_FILES_H_
