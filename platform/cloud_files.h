// The Cloud Files operations that the provider uses, in portable C++.
//
// Types, fields, flags and values are those of the Windows Cloud Files API
// (cfapi.h), so that a Windows layer maps them one to one; the Linux layer
// implements them over a FUSE filesystem. Strings passed to the platform are
// NUL-terminated UTF-16, as Windows wants them. Every call returns an HRESULT.
//
// A Windows implementation includes this header before <windows.h>, whose
// macros of the same names then stand for the same values.

#ifndef PLENDA_PLATFORM_CLOUD_FILES_H_
#define PLENDA_PLATFORM_CLOUD_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace plenda {

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);

constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  return code == 0 ? S_OK : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}
constexpr bool hresult_failed(HRESULT hr) { return hr < 0; }

// What every Cloud Files call returns on a system without the API (no
// cldapi.dll: Windows before 10 1709, Wine). Commands that need the API stop
// on it rather than go on without.
inline constexpr HRESULT kCloudFilesUnavailable = HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND

// An open file or directory: a HANDLE on Windows, a descriptor on Linux.
using PlatformHandle = std::intptr_t;
inline constexpr PlatformHandle kInvalidHandle = -1;

using CF_CONNECTION_KEY = std::int64_t;
using CF_TRANSFER_KEY = std::int64_t;
using CF_REQUEST_KEY = std::int64_t;
using USN = std::int64_t;

inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

struct CF_FS_METADATA {
  struct {
    std::int64_t CreationTime = 0;
    std::int64_t LastAccessTime = 0;
    std::int64_t LastWriteTime = 0;
    std::int64_t ChangeTime = 0;
    std::uint32_t FileAttributes = 0;
  } BasicInfo;
  std::int64_t FileSize = 0;
};

inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0x0;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE = 0x4;
inline constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL = 0x8;

struct CF_PLACEHOLDER_CREATE_INFO {
  const char16_t* RelativeFileName = nullptr;
  CF_FS_METADATA FsMetadata;
  const void* FileIdentity = nullptr;
  std::uint32_t FileIdentityLength = 0;
  std::uint32_t Flags = 0;
  HRESULT Result = 0;
  USN CreateUsn = 0;
};

inline constexpr std::uint32_t CF_CREATE_FLAG_NONE = 0;

enum CF_CALLBACK_TYPE : std::uint32_t {
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
  CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
  CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
  CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF,
};

struct CF_CALLBACK_INFO {
  std::uint32_t StructSize = sizeof(CF_CALLBACK_INFO);
  CF_CONNECTION_KEY ConnectionKey = 0;
  void* CallbackContext = nullptr;
  const char16_t* VolumeGuidName = nullptr;
  const char16_t* VolumeDosName = nullptr;
  std::uint32_t VolumeSerialNumber = 0;
  std::int64_t SyncRootFileId = 0;
  const void* SyncRootIdentity = nullptr;
  std::uint32_t SyncRootIdentityLength = 0;
  std::int64_t FileId = 0;
  std::int64_t FileSize = 0;
  const void* FileIdentity = nullptr;
  std::uint32_t FileIdentityLength = 0;
  const char16_t* NormalizedPath = nullptr;
  CF_TRANSFER_KEY TransferKey = 0;
  std::uint8_t PriorityHint = 0;
  const void* CorrelationVector = nullptr;
  const void* ProcessInfo = nullptr;
  CF_REQUEST_KEY RequestKey = 0;
};

// The Windows structure is a union; only the member of the callback's type
// is meaningful.
struct CF_CALLBACK_PARAMETERS {
  std::uint32_t ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
  struct {
    std::uint32_t Flags = 0;
    std::int64_t RequiredFileOffset = 0;
    std::int64_t RequiredLength = 0;
    std::int64_t OptionalFileOffset = 0;
    std::int64_t OptionalLength = 0;
  } FetchData;
  struct {
    std::uint32_t Flags = 0;
    const char16_t* Pattern = nullptr;
  } FetchPlaceholders;
  struct {
    std::uint32_t Flags = 0;
  } CloseCompletion;
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*);

struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

enum CF_OPERATION_TYPE : std::uint32_t {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
};

// The size Windows gives CF_OPERATION_INFO and CF_OPERATION_PARAMETERS.
inline constexpr std::uint32_t kCfOperationStructSize = 48;

struct CF_OPERATION_INFO {
  std::uint32_t StructSize = kCfOperationStructSize;
  CF_OPERATION_TYPE Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  CF_CONNECTION_KEY ConnectionKey = 0;
  CF_TRANSFER_KEY TransferKey = 0;
  const void* CorrelationVector = nullptr;
  const void* SyncStatus = nullptr;
  CF_REQUEST_KEY RequestKey = 0;
};

inline constexpr std::uint32_t CF_OPERATION_TRANSFER_DATA_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_NONE = 0;
inline constexpr std::uint32_t CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x2;

// A union on Windows, as for the callback parameters.
struct CF_OPERATION_PARAMETERS {
  std::uint32_t ParamSize = kCfOperationStructSize;
  struct {
    std::uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
    const void* Buffer = nullptr;
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
  } TransferData;
  struct {
    std::uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
    std::int64_t PlaceholderTotalCount = 0;
    CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray = nullptr;
    std::uint32_t PlaceholderCount = 0;
    std::uint32_t EntriesProcessed = 0;
  } TransferPlaceholders;
};

struct CF_SYNC_REGISTRATION {
  std::uint32_t StructSize = 72;
  const char16_t* ProviderName = nullptr;
  const char16_t* ProviderVersion = nullptr;
  const void* SyncRootIdentity = nullptr;
  std::uint32_t SyncRootIdentityLength = 0;
  const void* FileIdentity = nullptr;
  std::uint32_t FileIdentityLength = 0;
  std::uint8_t ProviderId[16] = {};
};

inline constexpr std::uint16_t CF_HYDRATION_POLICY_FULL = 2;
inline constexpr std::uint16_t CF_POPULATION_POLICY_FULL = 2;
inline constexpr std::uint32_t CF_INSYNC_POLICY_NONE = 0;
inline constexpr std::uint32_t CF_HARDLINK_POLICY_NONE = 0;
inline constexpr std::uint32_t CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0;

struct CF_SYNC_POLICIES {
  std::uint32_t StructSize = 24;
  struct {
    std::uint16_t Primary = 0;
    std::uint16_t Modifier = 0;
  } Hydration, Population;
  std::uint32_t InSync = 0;
  std::uint32_t HardLink = 0;
  std::uint32_t PlaceholderManagement = 0;
};

inline constexpr std::uint32_t CF_REGISTER_FLAG_UPDATE = 0x1;
inline constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2;
inline constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4;
inline constexpr std::uint32_t CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr std::uint32_t CF_SET_IN_SYNC_FLAG_NONE = 0;

enum CF_IN_SYNC_STATE : std::uint32_t { CF_IN_SYNC_STATE_NOT_IN_SYNC = 0, CF_IN_SYNC_STATE_IN_SYNC = 1 };
enum CF_PLACEHOLDER_INFO_CLASS : std::uint32_t { CF_PLACEHOLDER_INFO_BASIC = 0, CF_PLACEHOLDER_INFO_STANDARD = 1 };

struct CF_PLACEHOLDER_STANDARD_INFO {
  std::int64_t OnDiskDataSize;
  std::int64_t ValidatedDataSize;
  std::int64_t ModifiedDataSize;
  std::int64_t PropertiesSize;
  std::uint32_t PinState;
  CF_IN_SYNC_STATE InSyncState;
  std::int64_t FileId;
  std::int64_t SyncRootFileId;
  std::uint32_t FileIdentityLength;
  std::uint8_t FileIdentity[1];
};
// The fixed part that precedes the identity bytes, as Windows lays it out.
inline constexpr std::uint32_t kPlaceholderStandardInfoFixedSize = 60;
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == kPlaceholderStandardInfoFixedSize);

// The platform: the Cloud Files calls, and the few file calls the provider
// makes on placeholders. One implementation per operating system.
class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  virtual HRESULT CfRegisterSyncRoot(const char16_t* path, const CF_SYNC_REGISTRATION* registration,
                                     const CF_SYNC_POLICIES* policies, std::uint32_t flags) = 0;
  virtual HRESULT CfUnregisterSyncRoot(const char16_t* path) = 0;
  virtual HRESULT CfConnectSyncRoot(const char16_t* path, const CF_CALLBACK_REGISTRATION* table,
                                    const void* context, std::uint32_t flags, CF_CONNECTION_KEY* key) = 0;
  virtual HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) = 0;
  virtual HRESULT CfCreatePlaceholders(const char16_t* base_directory, CF_PLACEHOLDER_CREATE_INFO* array,
                                       std::uint32_t count, std::uint32_t flags,
                                       std::uint32_t* entries_processed) = 0;
  virtual HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) = 0;
  virtual HRESULT CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS info_class,
                                       void* buffer, std::uint32_t length, std::uint32_t* returned) = 0;
  virtual HRESULT CfConvertToPlaceholder(PlatformHandle handle, const void* identity,
                                         std::uint32_t identity_length, std::uint32_t flags, USN* usn,
                                         void* overlapped) = 0;
  // With a USN, the file is marked in sync only if it has not changed since
  // that USN was read: content written meanwhile is then never taken as sent.
  virtual HRESULT CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t flags,
                                   USN* usn) = 0;

  // The file's update sequence number: it changes whenever its content does
  // (FSCTL_READ_FILE_USN_DATA on Windows). Nothing where the file has none.
  virtual std::optional<USN> file_usn(PlatformHandle handle) = 0;

  // Opens a file or directory for reading and writing, sharing everything
  // (CreateFileW with FILE_FLAG_BACKUP_SEMANTICS); the operating system's
  // error when it cannot.
  virtual Result<PlatformHandle> open_for_sync(const std::string& path) = 0;
  virtual void CloseHandle(PlatformHandle handle) = 0;

  // Whether an open handle is a directory's.
  virtual bool is_directory(PlatformHandle handle) = 0;
  // Whether anything exists at `path` (asked after open_for_sync failed).
  virtual bool exists(const std::string& path) = 0;

  // The whole content of an open file, read from its start: what is sent is
  // read through the handle whose state was checked, never by path again.
  virtual Result<std::string> read_content(PlatformHandle handle) = 0;

  // The full path of the item a notification names (VolumeDosName, then
  // NormalizedPath), in the form open_for_sync takes. A name that is not
  // text keeps the bytes that find the file.
  virtual std::string callback_path(const CF_CALLBACK_INFO& info) = 0;

  // The system's text for an HRESULT; empty when it has none.
  virtual std::string hresult_message(HRESULT hr) = 0;
};

// The platform of this operating system.
std::unique_ptr<CloudFiles> make_cloud_files();

// The wrapped failure of a platform call: "{text} (0x…)".
inline Error platform_error(CloudFiles& platform, HRESULT hr) {
  return Error::hresult(hr, platform.hresult_message(hr));
}

// Its record form: Error { code: HRESULT(0x…), message: "…" }.
inline std::string platform_error_record(CloudFiles& platform, HRESULT hr) {
  return hresult_record(hr, platform.hresult_message(hr));
}

}  // namespace plenda

#endif  // PLENDA_PLATFORM_CLOUD_FILES_H_
