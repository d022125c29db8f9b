// The Cloud Files operations on Windows: a thin layer over cldapi.dll.
//
// The functions are looked up at run time, so the program starts on a
// system without the API (Windows before 10 1709, Wine) and says so when a
// command needs it. Calls are forwarded as they are; only the structures
// whose portable form differs (unions, char16_t strings, the callback
// table) are converted on the way.

// The portable names come first: <windows.h> then defines macros of the same
// names for the same values.
#include "platform/cloud_files.h"

#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/windows/cfapi_declarations.h"
#include "platform/windows/system_error.h"

#include <winioctl.h>

namespace plenda {

namespace {

namespace cf = cfapi;

// wchar_t is 16 bits on Windows, so char16_t and wchar_t strings share one representation. Only
// the pointer type changes, and nothing is copied.
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
const char16_t* portable(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
// A PlatformHandle carries the HANDLE value itself. open_for_sync produces it with the opposite
// cast.
HANDLE handle_of(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// UTF-8 of a NUL-terminated UTF-16 string; empty when it is not valid UTF-16.
std::string text_of(const char16_t* text) {
  std::string out;
  // A null pointer and invalid UTF-16 both give an empty string, so callers cannot tell the two
  // cases apart.
  if (text == nullptr || !utf16_to_utf8(std::u16string_view(text), out)) return {};
  return out;
}

// cldapi.dll and the functions this program calls, resolved once.
struct CldApi {
  // This is false when the DLL is missing or any lookup fails. Some pointers may then be set and
  // others null, so every method checks this flag before calling any of them.
  bool loaded = false;  // the library and every function were found
  cf::CfRegisterSyncRootFn CfRegisterSyncRoot = nullptr;
  cf::CfUnregisterSyncRootFn CfUnregisterSyncRoot = nullptr;
  cf::CfConnectSyncRootFn CfConnectSyncRoot = nullptr;
  cf::CfDisconnectSyncRootFn CfDisconnectSyncRoot = nullptr;
  cf::CfCreatePlaceholdersFn CfCreatePlaceholders = nullptr;
  cf::CfExecuteFn CfExecute = nullptr;
  cf::CfGetPlaceholderInfoFn CfGetPlaceholderInfo = nullptr;
  cf::CfConvertToPlaceholderFn CfConvertToPlaceholder = nullptr;
  cf::CfSetInSyncStateFn CfSetInSyncState = nullptr;
};

// Fn is one of the cfapi pointer types. The function writes the looked-up address into out and
// reports whether it was found.
template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
  // GetProcAddress returns a generic function pointer; the declared type
  // is the documented one.
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

// The module handle is never freed, so the resolved pointers stay valid for the whole process.
CldApi load_cldapi() {
  CldApi api;
  // Only from the program's folder or System32: never from the current
  // directory.
  HMODULE module = LoadLibraryExW(L"cldapi.dll", nullptr,
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return api;
  // The && chain stops at the first missing function. Pointers after it stay null, and loaded
  // becomes false.
  api.loaded = resolve(module, "CfRegisterSyncRoot", api.CfRegisterSyncRoot) &&
               resolve(module, "CfUnregisterSyncRoot", api.CfUnregisterSyncRoot) &&
               resolve(module, "CfConnectSyncRoot", api.CfConnectSyncRoot) &&
               resolve(module, "CfDisconnectSyncRoot", api.CfDisconnectSyncRoot) &&
               resolve(module, "CfCreatePlaceholders", api.CfCreatePlaceholders) &&
               resolve(module, "CfExecute", api.CfExecute) &&
               resolve(module, "CfGetPlaceholderInfo", api.CfGetPlaceholderInfo) &&
               resolve(module, "CfConvertToPlaceholder", api.CfConvertToPlaceholder) &&
               resolve(module, "CfSetInSyncState", api.CfSetInSyncState);
  return api;
}

const CldApi& cldapi() {
  // This function-local static is initialised once, on first use from any thread. Later calls
  // return the same table without loading the DLL again.
  static const CldApi api = load_cldapi();
  return api;
}

// --- Placeholder arrays ----------------------------------------------------

std::vector<cf::CF_PLACEHOLDER_CREATE_INFO> to_abi(const CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count) {
  // The vector is sized up front and every field of each entry is then assigned. A count of 0
  // yields an empty vector.
  std::vector<cf::CF_PLACEHOLDER_CREATE_INFO> out(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const CF_PLACEHOLDER_CREATE_INFO& in = array[i];
    cf::CF_PLACEHOLDER_CREATE_INFO& info = out[i];
    // Only the pointer is converted. The caller's file names must stay alive until the platform
    // call that uses this copy returns.
    info.RelativeFileName = wide(in.RelativeFileName);
    // Portable times and sizes are plain 64-bit integers. QuadPart stores them unchanged in the
    // LARGE_INTEGER unions.
    info.FsMetadata.BasicInfo.CreationTime.QuadPart = in.FsMetadata.BasicInfo.CreationTime;
    info.FsMetadata.BasicInfo.LastAccessTime.QuadPart = in.FsMetadata.BasicInfo.LastAccessTime;
    info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = in.FsMetadata.BasicInfo.LastWriteTime;
    info.FsMetadata.BasicInfo.ChangeTime.QuadPart = in.FsMetadata.BasicInfo.ChangeTime;
    info.FsMetadata.BasicInfo.FileAttributes = in.FsMetadata.BasicInfo.FileAttributes;
    info.FsMetadata.FileSize.QuadPart = in.FsMetadata.FileSize;
    info.FileIdentity = in.FileIdentity;
    info.FileIdentityLength = in.FileIdentityLength;
    info.Flags = in.Flags;
    info.Result = in.Result;
    info.CreateUsn = in.CreateUsn;
  }
  return out;
}

// What the platform writes back into each entry.
void copy_results(const std::vector<cf::CF_PLACEHOLDER_CREATE_INFO>& abi, CF_PLACEHOLDER_CREATE_INFO* array) {
  // The loop runs over the copy's size, which equals the count the copy was built from, so it
  // never writes past the caller's array.
  for (std::size_t i = 0; i < abi.size(); ++i) {
    array[i].Result = abi[i].Result;
    array[i].CreateUsn = abi[i].CreateUsn;
  }
}

// --- Callbacks --------------------------------------------------------------

// What a connection hands the platform as its context: the portable table
// and the caller's own context. Kept for the life of the process, since a
// callback may still be running when the connection ends.
struct Connection {
  // Slots are indexed by callback type from 0 to 6. A slot stays null unless the table passed to
  // CfConnectSyncRoot named that type.
  std::array<CF_CALLBACK, 7> handlers{};  // by callback type
  const void* context = nullptr;
};

// The platform's CallbackContext points at the Connection, so the portable info gets the caller's
// own context in its place.
CF_CALLBACK_INFO to_portable(const cf::CF_CALLBACK_INFO& in, const Connection& connection) {
  CF_CALLBACK_INFO info;
  info.ConnectionKey = in.ConnectionKey;
  info.CallbackContext = const_cast<void*>(connection.context);
  // The strings are the platform's own buffers, reused rather than copied. They are valid only
  // while the callback runs.
  info.VolumeGuidName = portable(in.VolumeGuidName);
  info.VolumeDosName = portable(in.VolumeDosName);
  info.VolumeSerialNumber = in.VolumeSerialNumber;
  info.SyncRootFileId = in.SyncRootFileId.QuadPart;
  info.SyncRootIdentity = in.SyncRootIdentity;
  info.SyncRootIdentityLength = in.SyncRootIdentityLength;
  info.FileId = in.FileId.QuadPart;
  info.FileSize = in.FileSize.QuadPart;
  info.FileIdentity = in.FileIdentity;
  info.FileIdentityLength = in.FileIdentityLength;
  info.NormalizedPath = portable(in.NormalizedPath);
  info.TransferKey = in.TransferKey;
  info.PriorityHint = in.PriorityHint;
  info.CorrelationVector = in.CorrelationVector;
  info.ProcessInfo = in.ProcessInfo;
  info.RequestKey = in.RequestKey;
  return info;
}

// Only the union member of the callback's type is read.
CF_CALLBACK_PARAMETERS to_portable(cf::CF_CALLBACK_TYPE type, const cf::CF_CALLBACK_PARAMETERS& in) {
  // Only FetchData, FetchPlaceholders and CloseCompletion are copied. Every other type reaches its
  // handler with nothing taken from the platform's parameters.
  CF_CALLBACK_PARAMETERS parameters;
  switch (type) {
    case cf::CF_CALLBACK_TYPE_FETCH_DATA:
      parameters.FetchData.Flags = in.FetchData.Flags;
      parameters.FetchData.RequiredFileOffset = in.FetchData.RequiredFileOffset.QuadPart;
      parameters.FetchData.RequiredLength = in.FetchData.RequiredLength.QuadPart;
      parameters.FetchData.OptionalFileOffset = in.FetchData.OptionalFileOffset.QuadPart;
      parameters.FetchData.OptionalLength = in.FetchData.OptionalLength.QuadPart;
      break;
    case cf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS:
      parameters.FetchPlaceholders.Flags = in.FetchPlaceholders.Flags;
      parameters.FetchPlaceholders.Pattern = portable(in.FetchPlaceholders.Pattern);
      break;
    case cf::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION:
      parameters.CloseCompletion.Flags = in.CloseCompletion.Flags;
      break;
    default:
      break;
  }
  return parameters;
}

// One entry point per callback type: the platform's info does not say which
// type a call is, so the type is in the function itself.
template <cf::CF_CALLBACK_TYPE type>
void CALLBACK forward(const cf::CF_CALLBACK_INFO* info, const cf::CF_CALLBACK_PARAMETERS* parameters) {
  // This is the pointer CfConnectSyncRoot stored in connections_, which is never removed, so it
  // stays valid however late the callback arrives.
  const auto& connection = *static_cast<const Connection*>(info->CallbackContext);
  const CF_CALLBACK_INFO portable_info = to_portable(*info, connection);
  const CF_CALLBACK_PARAMETERS portable_parameters = to_portable(type, *parameters);
  // The handler is never null here. CfConnectSyncRoot registers forward<type> only for types whose
  // slot it has just filled.
  connection.handlers[type](&portable_info, &portable_parameters);
}

// The entries are listed in enum order 0 to 6, so kForwarders[t] is forward<t>. CfConnectSyncRoot
// relies on this when it indexes the array by type.
constexpr std::array<cf::CF_CALLBACK, 7> kForwarders = {
    forward<cf::CF_CALLBACK_TYPE_FETCH_DATA>,
    forward<cf::CF_CALLBACK_TYPE_VALIDATE_DATA>,
    forward<cf::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA>,
    forward<cf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS>,
    forward<cf::CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS>,
    forward<cf::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION>,
    forward<cf::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION>,
};

// --- The platform -------------------------------------------------------------

class WindowsCloudFiles final : public CloudFiles {
 public:
  HRESULT CfRegisterSyncRoot(const char16_t* path, const CF_SYNC_REGISTRATION* registration,
                             const CF_SYNC_POLICIES* policies, std::uint32_t flags) override {
    // The portable placeholder code is returned without touching any pointer. hresult_message
    // recognises this case and names the missing DLL.
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    // Braces zero the structure, and every field is then set from the caller's registration.
    cf::CF_SYNC_REGISTRATION abi_registration{};
    abi_registration.StructSize = registration->StructSize;
    abi_registration.ProviderName = wide(registration->ProviderName);
    abi_registration.ProviderVersion = wide(registration->ProviderVersion);
    abi_registration.SyncRootIdentity = registration->SyncRootIdentity;
    abi_registration.SyncRootIdentityLength = registration->SyncRootIdentityLength;
    abi_registration.FileIdentity = registration->FileIdentity;
    abi_registration.FileIdentityLength = registration->FileIdentityLength;
    static_assert(sizeof abi_registration.ProviderId == sizeof registration->ProviderId);
    // The portable ProviderId is an array. Its bytes are copied as they are into the GUID, and the
    // static_assert above guarantees both are 16 bytes.
    std::memcpy(&abi_registration.ProviderId, registration->ProviderId, sizeof registration->ProviderId);

    cf::CF_SYNC_POLICIES abi_policies{};
    abi_policies.StructSize = policies->StructSize;
    abi_policies.Hydration = {policies->Hydration.Primary, policies->Hydration.Modifier};
    abi_policies.Population = {policies->Population.Primary, policies->Population.Modifier};
    abi_policies.InSync = policies->InSync;
    abi_policies.HardLink = policies->HardLink;
    abi_policies.PlaceholderManagement = policies->PlaceholderManagement;
    // The converted structures live on the stack and are used only for this call.
    return cldapi().CfRegisterSyncRoot(wide(path), &abi_registration, &abi_policies, flags);
  }

  HRESULT CfUnregisterSyncRoot(const char16_t* path) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    return cldapi().CfUnregisterSyncRoot(wide(path));
  }

  HRESULT CfConnectSyncRoot(const char16_t* path, const CF_CALLBACK_REGISTRATION* table, const void* context,
                            std::uint32_t flags, CF_CONNECTION_KEY* key) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    // The connection is built locally, then copied into the list once the whole table has been
    // read.
    Connection connection;
    connection.context = context;
    std::vector<cf::CF_CALLBACK_REGISTRATION> abi_table;
    // The table must end with a CF_CALLBACK_TYPE_NONE entry, since the loop has no other bound. If
    // a type appears twice, the later callback replaces the earlier one.
    for (const CF_CALLBACK_REGISTRATION* entry = table; entry->Type != CF_CALLBACK_TYPE_NONE; ++entry) {
      // A type of 7 or more is rejected before anything is stored, so a failed table leaves
      // connections_ unchanged.
      if (entry->Type >= kForwarders.size()) return E_INVALIDARG;  // no portable parameters for it
      connection.handlers[entry->Type] = entry->Callback;
      abi_table.push_back({static_cast<cf::CF_CALLBACK_TYPE>(entry->Type), kForwarders[entry->Type]});
    }
    abi_table.push_back({cf::CF_CALLBACK_TYPE_NONE, nullptr});
    const Connection* kept;
    {
      std::lock_guard lock(mutex_);
      // std::list never moves its elements, so kept stays valid as more connections are added. The
      // mutex serialises concurrent connects.
      kept = &connections_.emplace_back(connection);
    }
    cf::CF_CONNECTION_KEY abi_key = 0;
    // The platform receives kept as its context and hands it back in every callback.
    const HRESULT hr = cldapi().CfConnectSyncRoot(wide(path), abi_table.data(), kept, flags, &abi_key);
    // On failure the caller's key is left as it was.
    if (SUCCEEDED(hr)) *key = abi_key;
    return hr;
  }

  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    return cldapi().CfDisconnectSyncRoot(key);
  }

  HRESULT CfCreatePlaceholders(const char16_t* base, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                               std::uint32_t flags, std::uint32_t* processed) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    // The platform works on the converted copy. Results are copied back afterwards, even when hr
    // reports a failure.
    auto abi = to_abi(array, count);
    DWORD abi_processed = 0;
    const HRESULT hr = cldapi().CfCreatePlaceholders(wide(base), abi.data(), count, flags, &abi_processed);
    copy_results(abi, array);
    // processed is optional: a null pointer skips the count.
    if (processed != nullptr) *processed = abi_processed;
    return hr;
  }

  HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    // Braces zero the structure before its fields are copied. The correlation vector and sync
    // status pointers are cast to their incomplete ABI types without being read.
    cf::CF_OPERATION_INFO abi_info{};
    abi_info.StructSize = info->StructSize;
    abi_info.Type = static_cast<cf::CF_OPERATION_TYPE>(info->Type);
    abi_info.ConnectionKey = info->ConnectionKey;
    abi_info.TransferKey = info->TransferKey;
    abi_info.CorrelationVector = static_cast<const cf::CORRELATION_VECTOR*>(info->CorrelationVector);
    abi_info.SyncStatus = static_cast<const cf::CF_SYNC_STATUS*>(info->SyncStatus);
    abi_info.RequestKey = info->RequestKey;

    cf::CF_OPERATION_PARAMETERS abi_parameters{};
    abi_parameters.ParamSize = parameters->ParamSize;
    switch (info->Type) {
      case CF_OPERATION_TYPE_TRANSFER_DATA: {
        const auto& in = parameters->TransferData;
        auto& out = abi_parameters.TransferData;
        out.Flags = in.Flags;
        out.CompletionStatus = in.CompletionStatus;
        out.Buffer = in.Buffer;
        out.Offset.QuadPart = in.Offset;
        out.Length.QuadPart = in.Length;
        return cldapi().CfExecute(&abi_info, &abi_parameters);
      }
      case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: {
        auto& in = parameters->TransferPlaceholders;
        // The caller's entries are converted first. An empty array is then passed as null rather
        // than as the pointer of an empty vector.
        auto entries = to_abi(in.PlaceholderArray, in.PlaceholderCount);
        auto& out = abi_parameters.TransferPlaceholders;
        out.Flags = in.Flags;
        out.CompletionStatus = in.CompletionStatus;
        out.PlaceholderTotalCount.QuadPart = in.PlaceholderTotalCount;
        out.PlaceholderArray = entries.empty() ? nullptr : entries.data();
        out.PlaceholderCount = in.PlaceholderCount;
        out.EntriesProcessed = in.EntriesProcessed;
        const HRESULT hr = cldapi().CfExecute(&abi_info, &abi_parameters);
        // After the call, each entry's Result and CreateUsn, and the count of entries processed,
        // go back into the caller's portable parameters.
        copy_results(entries, in.PlaceholderArray);
        in.EntriesProcessed = out.EntriesProcessed;
        return hr;
      }
      default:
        return E_INVALIDARG;  // the portable parameters carry no other operation
    }
  }

  HRESULT CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS info_class, void* buffer,
                               std::uint32_t length, std::uint32_t* returned) override {
    // The portable standard information has the platform's own layout.
    static_assert(kPlaceholderStandardInfoFixedSize == offsetof(cf::CF_PLACEHOLDER_STANDARD_INFO, FileIdentity));
    static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, InSyncState) ==
                  offsetof(cf::CF_PLACEHOLDER_STANDARD_INFO, InSyncState));
    static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength) ==
                  offsetof(cf::CF_PLACEHOLDER_STANDARD_INFO, FileIdentityLength));
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    DWORD abi_returned = 0;
    const HRESULT hr = cldapi().CfGetPlaceholderInfo(
        handle_of(handle), static_cast<cf::CF_PLACEHOLDER_INFO_CLASS>(info_class), buffer, length, &abi_returned);
    if (returned != nullptr) *returned = abi_returned;
    return hr;
  }

  HRESULT CfConvertToPlaceholder(PlatformHandle handle, const void* identity, std::uint32_t identity_length,
                                 std::uint32_t flags, USN* usn, void* overlapped) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    return cldapi().CfConvertToPlaceholder(handle_of(handle), identity, identity_length, flags, usn,
                                           static_cast<LPOVERLAPPED>(overlapped));
  }

  HRESULT CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t flags, USN* usn) override {
    if (!cldapi().loaded) return kCloudFilesUnavailable;
    return cldapi().CfSetInSyncState(handle_of(handle), static_cast<cf::CF_IN_SYNC_STATE>(state), flags, usn);
  }

  // The result is the file's current update sequence number from the volume's change journal, or
  // nullopt when it cannot be read.
  std::optional<USN> file_usn(PlatformHandle handle) override {
    // The record ends with the file name; room for the longest one.
    alignas(USN_RECORD) BYTE record[sizeof(USN_RECORD) + MAX_PATH * sizeof(WCHAR)];
    DWORD returned = 0;
    // A reply shorter than the header means there is no record to read.
    if (!DeviceIoControl(handle_of(handle), FSCTL_READ_FILE_USN_DATA, nullptr, 0, record, sizeof record, &returned,
                         nullptr) ||
        returned < sizeof(USN_RECORD)) {
      return std::nullopt;  // no change journal on this volume
    }
    USN_RECORD header;
    // The header is copied out of the byte buffer instead of read through a cast pointer.
    std::memcpy(&header, record, sizeof header);
    // USN_RECORD describes the version 2 layout. A record of any other major version is not read.
    if (header.MajorVersion != 2) return std::nullopt;
    return header.Usn;
  }

  Result<PlatformHandle> open_for_sync(const std::string& path) override {
    const std::u16string wide_path = utf8_to_utf16(path);
    // Directories open too, with backup semantics.
    HANDLE handle = CreateFileW(wide(wide_path.c_str()), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // On failure, the error from GetLastError is carried in the Result.
    if (handle == INVALID_HANDLE_VALUE) return fail(last_os_error());
    return reinterpret_cast<PlatformHandle>(handle);
  }

  void CloseHandle(PlatformHandle handle) override { ::CloseHandle(handle_of(handle)); }

  // The result is false both for a plain file and when the query itself fails.
  bool is_directory(PlatformHandle handle) override {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle_of(handle), &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool exists(const std::string& path) override {
    // A path that cannot be queried for any reason counts as absent.
    return GetFileAttributesW(wide(utf8_to_utf16(path).c_str())) != INVALID_FILE_ATTRIBUTES;
  }

  Result<std::string> read_content(PlatformHandle handle) override { return read_open_file(handle); }

  // A name that is not valid UTF-16 (an unpaired surrogate) has no UTF-8
  // form that open_for_sync could turn back into it: such an item is passed
  // over (an empty path).
  std::string callback_path(const CF_CALLBACK_INFO& info) override {
    const std::string normalized = text_of(info.NormalizedPath);
    if (normalized.empty()) return {};
    // For example, with VolumeDosName "C:" and NormalizedPath "\Root\doc.txt" the result is
    // "C:\Root\doc.txt". An invalid volume name turns into an empty prefix.
    return text_of(info.VolumeDosName) + normalized;
  }

  std::string hresult_message(HRESULT hr) override {
    // The French message appears only when the DLL really is missing. Any other HRESULT, including
    // the same value returned otherwise, goes to the system's message table.
    if (hr == kCloudFilesUnavailable && !cldapi().loaded) {
      return "API Cloud Files indisponible (cldapi.dll introuvable) : Windows 10 version 1709 ou ultérieure requise";
    }
    return windows::system_message(static_cast<std::uint32_t>(hr));
  }

 private:
  std::mutex mutex_;
  // Entries are added by CfConnectSyncRoot under mutex_ and kept until the process ends.
  std::list<Connection> connections_;  // never shrinks: see Connection
};

}  // namespace

std::unique_ptr<CloudFiles> make_cloud_files() { return std::make_unique<WindowsCloudFiles>(); }

}  // namespace plenda
