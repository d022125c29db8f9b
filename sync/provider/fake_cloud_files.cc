/*
 * Stands in for the platform's cloud-files calls in provider tests. Registration and connection
 * succeed and keep nothing, while create and execute calls are copied into logs under one mutex,
 * to be read back through creates() and executes(). Files are opened with the real OS, and each
 * descriptor is mapped to its path in handles_. Placeholder calls that take a handle look up that
 * path and read or write the in-memory placeholders_ map. The public result fields choose what the
 * next create, execute or convert call answers, and a handle must come from open_for_sync before
 * any placeholder call uses it.
 */
#include "sync/provider/fake_cloud_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/utf8.h"
#include "platform/files.h"

namespace plenda::testing_support {

namespace {

// Copies each create description into owned strings and numbers, so the log outlives the caller's
// arrays. times holds creation, last access, last write and change time, in that order, and a
// count of zero gives an empty list.
std::vector<RecordedEntry> record(const CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count) {
  std::vector<RecordedEntry> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& info = array[i];
    RecordedEntry entry;
    utf16_to_utf8(info.RelativeFileName, entry.name);
    // Assigned by length, so zero bytes inside an identity are kept.
    entry.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
    entry.attributes = info.FsMetadata.BasicInfo.FileAttributes;
    entry.size = info.FsMetadata.FileSize;
    entry.flags = info.Flags;
    const auto& basic = info.FsMetadata.BasicInfo;
    entry.times[0] = basic.CreationTime, entry.times[1] = basic.LastAccessTime;
    entry.times[2] = basic.LastWriteTime, entry.times[3] = basic.ChangeTime;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

// Registration, unregistration and disconnection accept any arguments and change no state.
HRESULT FakeCloudFiles::CfRegisterSyncRoot(const char16_t*, const CF_SYNC_REGISTRATION*, const CF_SYNC_POLICIES*,
                                           std::uint32_t) {
  return S_OK;
}
HRESULT FakeCloudFiles::CfUnregisterSyncRoot(const char16_t*) { return S_OK; }
// Hands back connection key 1 on every call.
HRESULT FakeCloudFiles::CfConnectSyncRoot(const char16_t*, const CF_CALLBACK_REGISTRATION*, const void*,
                                          std::uint32_t, CF_CONNECTION_KEY* key) {
  *key = 1;
  return S_OK;
}
HRESULT FakeCloudFiles::CfDisconnectSyncRoot(CF_CONNECTION_KEY) { return S_OK; }

// The call is logged before its result is chosen, so a failing create still shows in creates().
// When create_result is a failure, every entry's Result becomes entry_result and processed becomes
// create_processed: a failing create_result with create_processed 1 over three entries reports one
// processed and three entries carrying entry_result.
HRESULT FakeCloudFiles::CfCreatePlaceholders(const char16_t* base, CF_PLACEHOLDER_CREATE_INFO* array,
                                             std::uint32_t count, std::uint32_t flags, std::uint32_t* processed) {
  std::lock_guard lock(mutex_);
  CreateCall call;
  utf16_to_utf8(base, call.base);
  call.entries = record(array, count);
  call.flags = flags;
  creates_.push_back(call);
  if (hresult_failed(create_result)) {
    for (std::uint32_t i = 0; i < count; ++i) array[i].Result = entry_result;
    *processed = create_processed;
    return create_result;
  }
  *processed = count;
  return S_OK;
}

HRESULT FakeCloudFiles::CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) {
  std::lock_guard lock(mutex_);
  // The copied parameters still point into the caller's memory, so the placeholder array or the
  // data bytes are copied as well. Any type other than transfer-placeholders is read as
  // TransferData, and a null buffer, as in a refusal or an empty last transfer, leaves data empty.
  ExecuteCall call{*info, *parameters, {}, {}};
  if (info->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
    call.entries = record(parameters->TransferPlaceholders.PlaceholderArray,
                          parameters->TransferPlaceholders.PlaceholderCount);
  } else if (parameters->TransferData.Buffer != nullptr) {
    call.data.assign(static_cast<const char*>(parameters->TransferData.Buffer),
                     static_cast<std::size_t>(parameters->TransferData.Length));
  }
  executes_.push_back(std::move(call));
  // The call stays logged whatever execute_result is.
  return execute_result;
}

// An unknown handle gives E_INVALIDARG, and a path with no placeholder gives ERROR_NOT_SUPPORTED.
// The fixed part is written first, then as many identity bytes as fit after it. FileIdentityLength
// still gives the full length, and returned counts the fixed size plus the bytes actually copied.
HRESULT FakeCloudFiles::CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS, void* buffer,
                                             std::uint32_t length, std::uint32_t* returned) {
  std::lock_guard lock(mutex_);
  auto path = handles_.find(handle);
  if (path == handles_.end()) return E_INVALIDARG;
  auto state = placeholders_.find(path->second);
  if (state == placeholders_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  CF_PLACEHOLDER_STANDARD_INFO info{};
  info.InSyncState = state->second.in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  info.FileIdentityLength = static_cast<std::uint32_t>(state->second.identity.size());
  std::memcpy(buffer, &info, kPlaceholderStandardInfoFixedSize);
  const std::size_t room = length - kPlaceholderStandardInfoFixedSize;
  const std::size_t n = std::min(room, state->second.identity.size());
  std::memcpy(static_cast<char*>(buffer) + kPlaceholderStandardInfoFixedSize, state->second.identity.data(), n);
  *returned = static_cast<std::uint32_t>(kPlaceholderStandardInfoFixedSize + n);
  return S_OK;
}

// A failing convert_result leaves placeholders_ untouched. Otherwise any existing entry for the
// path is replaced, and it is in sync only with CF_CONVERT_FLAG_MARK_IN_SYNC. handles_.at throws
// std::out_of_range for a handle not opened here.
HRESULT FakeCloudFiles::CfConvertToPlaceholder(PlatformHandle handle, const void* identity, std::uint32_t length,
                                               std::uint32_t flags, USN*, void*) {
  std::lock_guard lock(mutex_);
  if (hresult_failed(convert_result)) return convert_result;
  placeholders_[handles_.at(handle)] = {std::string(static_cast<const char*>(identity), length),
                                        (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) != 0};
  return S_OK;
}

// Both lookups use at(), so the handle must be open and its path already a placeholder, or
// std::out_of_range is thrown. Any state but in-sync is stored as not in sync.
HRESULT FakeCloudFiles::CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t, USN*) {
  std::lock_guard lock(mutex_);
  placeholders_.at(handles_.at(handle)).in_sync = state == CF_IN_SYNC_STATE_IN_SYNC;
  return S_OK;
}

// The descriptor itself is the handle. A failed open records nothing, and O_CLOEXEC keeps the
// descriptor out of child processes.
Result<PlatformHandle> FakeCloudFiles::open_for_sync(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  std::lock_guard lock(mutex_);
  handles_[fd] = path;
  return fd;
}

void FakeCloudFiles::CloseHandle(PlatformHandle handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
  ::close(static_cast<int>(handle));
}

bool FakeCloudFiles::is_directory(PlatformHandle handle) {
  struct stat st;
  return ::fstat(static_cast<int>(handle), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat counts a symbolic link as existing even when its target is gone.
bool FakeCloudFiles::exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> FakeCloudFiles::read_content(PlatformHandle handle) { return read_open_file(handle); }

// Joins the volume name and the normalized path, skipping either when it is null.
std::string FakeCloudFiles::callback_path(const CF_CALLBACK_INFO& info) {
  std::u16string path = info.VolumeDosName != nullptr ? info.VolumeDosName : u"";
  if (info.NormalizedPath != nullptr) path += info.NormalizedPath;
  return utf16_escaped_to_bytes(path);
}

// Only access denied gets a message; every other code gives an empty string.
std::string FakeCloudFiles::hresult_message(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ? "Accès refusé." : "";
}

// Replaces any state held for the path, so a real file then reads back as that placeholder.
void FakeCloudFiles::set_placeholder(const std::string& path, FakePlaceholder state) {
  std::lock_guard lock(mutex_);
  placeholders_[path] = std::move(state);
}

std::optional<FakePlaceholder> FakeCloudFiles::placeholder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = placeholders_.find(path);
  if (it == placeholders_.end()) return std::nullopt;
  return it->second;
}

// Copies are taken under the lock, so they can be read while other threads keep calling.
std::vector<CreateCall> FakeCloudFiles::creates() const {
  std::lock_guard lock(mutex_);
  return creates_;
}

std::vector<ExecuteCall> FakeCloudFiles::executes() const {
  std::lock_guard lock(mutex_);
  return executes_;
}

// Handles opened by open_for_sync and not yet passed to CloseHandle.
int FakeCloudFiles::open_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handles_.size());
}

}  // namespace plenda::testing_support
