// The Cloud Files operations on Linux: registration in an extended attribute
// of the sync-root folder, connection as a FUSE mount over it, placeholder
// state in extended attributes of each file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "platform/cloud_files.h"
#include "platform/files.h"
#include "platform/linux/hresult_linux.h"
#include "platform/linux/placeholder_attributes.h"
#include "platform/linux/sync_root_fs.h"

namespace plenda {

namespace {

using namespace linux_platform;

std::string text(const char16_t* wide) {
  std::string out;
  if (wide != nullptr) utf16_to_utf8(wide, out);
  return out;
}

HRESULT last_hresult() { return hresult_from_errno(errno); }

std::string hex(const void* data, std::uint32_t length) {
  std::string out;
  char byte[3];
  for (std::uint32_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += byte;
  }
  return out;
}

class LinuxCloudFiles final : public CloudFiles {
 public:
  HRESULT CfRegisterSyncRoot(const char16_t* path_text, const CF_SYNC_REGISTRATION* registration,
                             const CF_SYNC_POLICIES* policies, std::uint32_t flags) override {
    const std::string path = text(path_text);
    detach_stale_mount(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_hresult();
    if (!S_ISDIR(st.st_mode)) return hresult_from_errno(ENOTDIR);
    const std::string record =
        "provider=" + text(registration->ProviderName) + ";version=" + text(registration->ProviderVersion) +
        ";identity=" + hex(registration->SyncRootIdentity, registration->SyncRootIdentityLength) +
        ";hydration=" + std::to_string(policies->Hydration.Primary) +
        ";population=" + std::to_string(policies->Population.Primary) +
        ";in_sync=" + std::to_string(policies->InSync) + ";hard_link=" + std::to_string(policies->HardLink) +
        ";placeholder_management=" + std::to_string(policies->PlaceholderManagement);
    const int mode = (flags & CF_REGISTER_FLAG_UPDATE) ? 0 : XATTR_CREATE;
    if (::setxattr(path.c_str(), kAttrSyncRoot, record.data(), record.size(), mode) != 0) return last_hresult();
    return S_OK;
  }

  HRESULT CfUnregisterSyncRoot(const char16_t* path_text) override {
    const std::string path = text(path_text);
    detach_stale_mount(path);
    return ::removexattr(path.c_str(), kAttrSyncRoot) == 0 ? S_OK : last_hresult();
  }

  HRESULT CfConnectSyncRoot(const char16_t* path_text, const CF_CALLBACK_REGISTRATION* table, const void* context,
                            std::uint32_t, CF_CONNECTION_KEY* key) override {
    const std::string path = text(path_text);
    detach_stale_mount(path);
    if (::getxattr(path.c_str(), kAttrSyncRoot, nullptr, 0) < 0) return last_hresult();  // not registered
    // The folder's own descriptor, kept under the mount for the whole connection.
    const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return last_hresult();
    std::lock_guard lock(mutex_);
    const CF_CONNECTION_KEY new_key = next_key_++;
    auto connection = Connection::open(path, dirfd, table, context, new_key);
    if (!connection) {
      ::close(dirfd);
      return hresult_from_errno(EIO);
    }
    connections_[new_key] = std::move(*connection);
    *key = new_key;
    return S_OK;
  }

  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override {
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(key);
      if (it == connections_.end()) return E_INVALIDARG;
      connection = std::move(it->second);
      connections_.erase(it);
    }
    const int dirfd = connection->dirfd();
    const HRESULT hr = connection->disconnect();
    ::close(dirfd);
    // A busy mount lives on detached; its filesystem must outlive it.
    retired_.push_back(std::move(connection));
    return hr;
  }

  HRESULT CfCreatePlaceholders(const char16_t* base_text, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                               std::uint32_t, std::uint32_t* processed) override {
    const std::string base = text(base_text);
    // Under a connected root, through the kept descriptor: never through the mount.
    int dirfd = -1;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, connection] : connections_) {
        const std::string& root = connection->path();
        if (base == root) {
          dirfd = ::dup(connection->dirfd());
        } else if (base.size() > root.size() && base.compare(0, root.size(), root) == 0 && base[root.size()] == '/') {
          dirfd = ::openat(connection->dirfd(), base.c_str() + root.size() + 1, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
          continue;
        }
        break;
      }
    }
    if (dirfd < 0) dirfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return last_hresult();
    const HRESULT hr = create_placeholders(dirfd, array, count, processed);
    ::close(dirfd);
    return hr;
  }

  HRESULT CfExecute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) override {
    Connection* connection;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(info->ConnectionKey);
      if (it == connections_.end()) return hresult_from_errno(ECANCELED);
      connection = it->second.get();
    }
    return connection->execute(info, parameters);
  }

  HRESULT CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS, void* buffer, std::uint32_t length,
                               std::uint32_t* returned) override {
    if (length < kPlaceholderStandardInfoFixedSize) return E_INVALIDARG;
    const auto a = read_attributes(fd_path(static_cast<int>(handle)));
    if (!a) return hresult_from_errno(ENODATA);  // no identity: not a placeholder
    struct stat st;
    if (::fstat(static_cast<int>(handle), &st) != 0) return last_hresult();
    CF_PLACEHOLDER_STANDARD_INFO info{};
    info.OnDiskDataSize = a->hydrated ? st.st_size : 0;
    info.ValidatedDataSize = info.OnDiskDataSize;
    info.InSyncState = a->in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    info.FileId = static_cast<std::int64_t>(st.st_ino);
    info.FileIdentityLength = static_cast<std::uint32_t>(a->identity.size());
    std::memcpy(buffer, &info, kPlaceholderStandardInfoFixedSize);
    const std::size_t n = std::min<std::size_t>(length - kPlaceholderStandardInfoFixedSize, a->identity.size());
    std::memcpy(static_cast<char*>(buffer) + kPlaceholderStandardInfoFixedSize, a->identity.data(), n);
    if (returned != nullptr) *returned = static_cast<std::uint32_t>(kPlaceholderStandardInfoFixedSize + n);
    return S_OK;
  }

  HRESULT CfConvertToPlaceholder(PlatformHandle handle, const void* identity, std::uint32_t length,
                                 std::uint32_t flags, USN* usn, void*) override {
    const int fd = static_cast<int>(handle);
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    PlaceholderAttributes a;
    a.identity.assign(static_cast<const char*>(identity), length);
    a.in_sync = false;  // marked below, against the USN
    a.hydrated = true;
    a.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    a.stamp = mtime_ns(st);
    if (const int error = write_attributes(fd_path(fd), a, S_ISDIR(st.st_mode))) return hresult_from_errno(error);
    if (!(flags & CF_CONVERT_FLAG_MARK_IN_SYNC)) return S_OK;
    // A placeholder now: if it changed meanwhile, its next close updates it.
    return mark_in_sync(fd, usn);
  }

  HRESULT CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t, USN* usn) override {
    const int fd = static_cast<int>(handle);
    if (state == CF_IN_SYNC_STATE_IN_SYNC) return mark_in_sync(fd, usn);
    auto a = read_attributes(fd_path(fd));
    if (!a) return hresult_from_errno(ENODATA);
    a->in_sync = false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    const int error = write_attributes(fd_path(fd), *a, S_ISDIR(st.st_mode));
    return error == 0 ? S_OK : hresult_from_errno(error);
  }

  std::optional<USN> file_usn(PlatformHandle handle) override {
    char value[32];
    const ssize_t n = ::fgetxattr(static_cast<int>(handle), kAttrUsn, value, sizeof value - 1);
    if (n <= 0) return std::nullopt;  // not on the mounted sync root
    value[n] = '\0';
    return std::strtoll(value, nullptr, 10);
  }

  Result<PlatformHandle> open_for_sync(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(last_os_error());
    return fd;
  }

  void CloseHandle(PlatformHandle handle) override { ::close(static_cast<int>(handle)); }

  std::string hresult_message(HRESULT hr) override { return hresult_text(hr); }

  // Marks the file in sync, stamped with its modification time; with a USN,
  // only if it has not changed since. On the mount the filesystem does it
  // under the file's lock; a file elsewhere is rewritten here.
  static HRESULT mark_in_sync(int fd, const USN* usn) {
    if (::fgetxattr(fd, kAttrUsn, nullptr, 0) >= 0) {  // served only by the mounted filesystem
      const std::string request = usn != nullptr ? "1@" + std::to_string(*usn) : "1";
      return ::fsetxattr(fd, kAttrInSyncRequest, request.data(), request.size(), 0) == 0 ? S_OK : last_hresult();
    }
    auto a = read_attributes(fd_path(fd));
    if (!a) return hresult_from_errno(ENODATA);
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    a->in_sync = true;
    a->stamp = mtime_ns(st);
    const int error = write_attributes(fd_path(fd), *a, S_ISDIR(st.st_mode));
    return error == 0 ? S_OK : hresult_from_errno(error);
  }

 private:
  std::mutex mutex_;
  std::map<CF_CONNECTION_KEY, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> retired_;
  CF_CONNECTION_KEY next_key_ = 1;
};

}  // namespace

std::unique_ptr<CloudFiles> make_cloud_files() { return std::make_unique<LinuxCloudFiles>(); }

}  // namespace plenda
