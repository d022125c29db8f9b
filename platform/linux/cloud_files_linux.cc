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
#include "platform/linux/sync_root_fs_impl.h"
#include "platform/linux/sync_root_mount.h"

namespace plenda {

namespace {

using namespace linux_platform;

// A null pointer gives an empty string, so a missing ProviderName or ProviderVersion is stored as
// an empty field.
std::string text(const char16_t* wide) {
  std::string out;
  if (wide != nullptr) utf16_to_utf8(wide, out);
  return out;
}

HRESULT last_hresult() { return hresult_from_errno(errno); }

// Each byte becomes two lowercase hex digits, so {0x0a, 0xff} gives "0aff"; a length of zero gives
// "".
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
    // A mount left by an earlier connection is detached first, so the stat and setxattr below act
    // on the folder itself.
    detach_stale_mount(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_hresult();
    if (!S_ISDIR(st.st_mode)) return hresult_from_errno(ENOTDIR);
    // The registration is stored as one "key=value;key=value" string in the folder's attribute. Of
    // the hydration and population policies, only Primary is recorded.
    const std::string record =
        "provider=" + text(registration->ProviderName) + ";version=" + text(registration->ProviderVersion) +
        ";identity=" + hex(registration->SyncRootIdentity, registration->SyncRootIdentityLength) +
        ";hydration=" + std::to_string(policies->Hydration.Primary) +
        ";population=" + std::to_string(policies->Population.Primary) +
        ";in_sync=" + std::to_string(policies->InSync) + ";hard_link=" + std::to_string(policies->HardLink) +
        ";placeholder_management=" + std::to_string(policies->PlaceholderManagement);
    // Without CF_REGISTER_FLAG_UPDATE, XATTR_CREATE makes setxattr fail with EEXIST on a folder
    // that is already registered. That errno comes back as an HRESULT.
    const int mode = (flags & CF_REGISTER_FLAG_UPDATE) ? 0 : XATTR_CREATE;
    if (::setxattr(path.c_str(), kAttrSyncRoot, record.data(), record.size(), mode) != 0) return last_hresult();
    return S_OK;
  }

  HRESULT CfUnregisterSyncRoot(const char16_t* path_text) override {
    const std::string path = text(path_text);
    detach_stale_mount(path);
    // A folder that was never registered fails here with removexattr's errno.
    return ::removexattr(path.c_str(), kAttrSyncRoot) == 0 ? S_OK : last_hresult();
  }

  HRESULT CfConnectSyncRoot(const char16_t* path_text, const CF_CALLBACK_REGISTRATION* table, const void* context,
                            std::uint32_t, CF_CONNECTION_KEY* key) override {
    const std::string path = text(path_text);
    // A running service answers this folder already: as on Windows, a
    // second connection is refused. One left by a service that died is
    // detached.
    if (fuse_mount_state(path) == MountState::kLive) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
    detach_stale_mount(path);
    // A zero-size getxattr only asks whether the attribute exists; failure means the folder was
    // never registered.
    if (::getxattr(path.c_str(), kAttrSyncRoot, nullptr, 0) < 0) return last_hresult();  // not registered
    // The folder's own descriptor, kept under the mount for the whole connection.
    const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return last_hresult();
    // Keys start at 1 and increase. A key is used up even when the connection fails to open.
    std::lock_guard lock(mutex_);
    const CF_CONNECTION_KEY new_key = next_key_++;
    auto connection = Connection::open(path, dirfd, table, context, new_key);
    // The descriptor stays owned by this class: it is closed here on failure and in
    // CfDisconnectSyncRoot otherwise.
    if (!connection) {
      ::close(dirfd);
      return hresult_from_errno(EIO);
    }
    connections_[new_key] = std::move(*connection);
    *key = new_key;
    return S_OK;
  }

  HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) override {
    // The connection leaves the map under the lock, so a CfExecute with this key after that point
    // gets ECANCELED. The disconnect itself runs without the lock.
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(key);
      if (it == connections_.end()) return E_INVALIDARG;
      connection = std::move(it->second);
      connections_.erase(it);
    }
    // The descriptor is read before disconnect and closed after it.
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
        const auto relative = relative_path(connection->path(), base);
        if (!relative) continue;
        dirfd = ::openat(connection->dirfd(), relative->empty() ? "." : relative->c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
      // A key that is unknown or already disconnected gives ECANCELED.
      if (it == connections_.end()) return hresult_from_errno(ECANCELED);
      connection = it->second.get();
    }
    // The call runs after the lock is released, through the pointer taken while it was held.
    return connection->execute(info, parameters);
  }

  HRESULT CfGetPlaceholderInfo(PlatformHandle handle, CF_PLACEHOLDER_INFO_CLASS, void* buffer, std::uint32_t length,
                               std::uint32_t* returned) override {
    // The buffer must hold the 60-byte fixed part; the identity is cut to whatever space is left.
    // With length 64 and a 10-byte identity, n is 4 and *returned is 64.
    if (length < kPlaceholderStandardInfoFixedSize) return E_INVALIDARG;
    const int fd = static_cast<int>(handle);
    SyncRootFs* fs = filesystem_holding(fd);
    // A handle opened beneath a mount asks its filesystem; any other handle has its attributes
    // read through the descriptor's path.
    const auto a = fs != nullptr ? fs->placeholder_state(fd) : read_attributes(fd_path(fd));
    if (!a) return hresult_from_errno(ENODATA);  // no identity: not a placeholder
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    CF_PLACEHOLDER_STANDARD_INFO info{};
    // A file that is not hydrated reports no data on disk.
    info.OnDiskDataSize = a->hydrated ? st.st_size : 0;
    info.ValidatedDataSize = info.OnDiskDataSize;
    info.InSyncState = a->in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    info.FileId = static_cast<std::int64_t>(st.st_ino);
    info.FileIdentityLength = static_cast<std::uint32_t>(a->identity.size());
    // Only the fixed part is copied, not the one-byte FileIdentity array of the struct; the
    // identity bytes follow it.
    std::memcpy(buffer, &info, kPlaceholderStandardInfoFixedSize);
    const std::size_t n = std::min<std::size_t>(length - kPlaceholderStandardInfoFixedSize, a->identity.size());
    std::memcpy(static_cast<char*>(buffer) + kPlaceholderStandardInfoFixedSize, a->identity.data(), n);
    if (returned != nullptr) *returned = static_cast<std::uint32_t>(kPlaceholderStandardInfoFixedSize + n);
    return S_OK;
  }

  HRESULT CfConvertToPlaceholder(PlatformHandle handle, const void* identity, std::uint32_t length,
                                 std::uint32_t flags, USN* usn, void*) override {
    const int fd = static_cast<int>(handle);
    const std::string identity_bytes(static_cast<const char*>(identity), length);
    const bool mark = (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) != 0;
    // A handle held by a mounted filesystem converts through it, which can also fill `usn`.
    if (SyncRootFs* fs = filesystem_holding(fd)) return result(fs->convert_to_placeholder(fd, identity_bytes, mark, usn));
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    // Off a mount, the file is taken as fully hydrated, a directory records size 0, and the stamp
    // is its modification time in nanoseconds. `usn` is left untouched in this branch.
    const PlaceholderAttributes a{.identity = identity_bytes, .in_sync = mark, .hydrated = true,
                                  .size = S_ISDIR(st.st_mode) ? 0 : st.st_size, .stamp = mtime_ns(st)};
    return result(write_attributes(fd_path(fd), a, S_ISDIR(st.st_mode)));
  }

  HRESULT CfSetInSyncState(PlatformHandle handle, CF_IN_SYNC_STATE state, std::uint32_t, USN* usn) override {
    const int fd = static_cast<int>(handle);
    const bool in_sync = state == CF_IN_SYNC_STATE_IN_SYNC;
    if (SyncRootFs* fs = filesystem_holding(fd)) return result(fs->set_in_sync(fd, in_sync, usn));
    // Not under a connected root: nothing else changes the file meanwhile.
    auto a = read_attributes(fd_path(fd));
    if (!a) return hresult_from_errno(ENODATA);
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_hresult();
    a->in_sync = in_sync;
    // The stamp is refreshed only when the file is marked in sync; `usn` is ignored off a mount.
    if (in_sync) a->stamp = mtime_ns(st);
    return result(write_attributes(fd_path(fd), *a, S_ISDIR(st.st_mode)));
  }

  std::optional<USN> file_usn(PlatformHandle handle) override {
    const int fd = static_cast<int>(handle);
    SyncRootFs* fs = filesystem_holding(fd);
    if (fs == nullptr) return std::nullopt;  // not on a connected sync root
    // The filesystem's change count for the handle serves as its USN.
    const auto changes = fs->change_count(fd);
    if (!changes) return std::nullopt;
    return static_cast<USN>(*changes);
  }

  // Under a connected root, the file is opened beneath the mount, through
  // the folder's kept descriptor, and its inode is held by the filesystem
  // until the handle is closed: the daemon never enters its own mount.
  Result<PlatformHandle> open_for_sync(const std::string& path) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, connection] : connections_) {
        const auto relative = relative_path(connection->path(), path);
        if (!relative) continue;
        // open_beneath returns a negative errno on failure.
        const int fd = connection->fs().open_beneath(*relative);
        if (fd < 0) return fail(os_error(-fd));
        // Recording the handle routes later calls on it through this filesystem, and makes
        // CloseHandle release it with close_beneath.
        holders_[fd] = &connection->fs();
        return fd;
      }
    }
    // O_RDWR on a directory fails with EISDIR, so a directory is opened again read-only.
    // O_NOFOLLOW makes a symbolic link in the last component fail instead of being followed.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == EISDIR) fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(last_os_error());
    return fd;
  }

  void CloseHandle(PlatformHandle handle) override {
    const int fd = static_cast<int>(handle);
    SyncRootFs* fs = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A handle missing from holders_ is a plain descriptor and is closed directly.
      auto it = holders_.find(fd);
      if (it != holders_.end()) {
        fs = it->second;
        holders_.erase(it);
      }
    }
    if (fs != nullptr) {
      fs->close_beneath(fd);
    } else {
      ::close(fd);
    }
  }

  bool is_directory(PlatformHandle handle) override {
    struct stat st;
    // An fstat failure counts as not a directory.
    return ::fstat(static_cast<int>(handle), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool exists(const std::string& path) override {
    struct stat st;
    std::lock_guard lock(mutex_);
    for (const auto& [key, connection] : connections_) {
      const auto relative = relative_path(connection->path(), path);
      if (!relative) continue;
      // The lookup goes through the kept descriptor and does not follow a final symbolic link, so
      // it never enters the mount.
      return ::fstatat(connection->dirfd(), relative->empty() ? "." : relative->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return ::lstat(path.c_str(), &st) == 0;
  }

  Result<std::string> read_content(PlatformHandle handle) override { return read_open_file(handle); }

  std::string callback_path(const CF_CALLBACK_INFO& info) override {
    // A null VolumeDosName or NormalizedPath contributes nothing to the joined path.
    std::u16string path = info.VolumeDosName != nullptr ? info.VolumeDosName : u"";
    if (info.NormalizedPath != nullptr) path += info.NormalizedPath;
    return utf16_escaped_to_bytes(path);
  }

  std::string hresult_message(HRESULT hr) override { return hresult_text(hr); }

 private:
  static HRESULT result(int error) { return error == 0 ? S_OK : hresult_from_errno(error); }

  // `path` under `root`: "" for the root itself; nothing when outside it.
  static std::optional<std::string> relative_path(const std::string& root, const std::string& path) {
    // With root "/home/u/Cloud", "/home/u/Cloud/a/b" gives "a/b", while "/home/u/CloudX" gives
    // nothing because the byte after the root is not '/'.
    if (path == root) return std::string();
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
      return path.substr(root.size() + 1);
    }
    return std::nullopt;
  }

  SyncRootFs* filesystem_holding(int fd) {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(fd);
    return it == holders_.end() ? nullptr : it->second;
  }

  std::mutex mutex_;
  // Live connections by key. Entries are added only by CfConnectSyncRoot and removed only by
  // CfDisconnectSyncRoot.
  std::map<CF_CONNECTION_KEY, std::unique_ptr<Connection>> connections_;
  // Disconnected connections are kept here until this object is destroyed.
  std::vector<std::unique_ptr<Connection>> retired_;
  // Each entry is added by open_for_sync and removed by CloseHandle.
  std::map<int, SyncRootFs*> holders_;  // handles opened beneath a mount, by their filesystem
  CF_CONNECTION_KEY next_key_ = 1;
};

}  // namespace

std::unique_ptr<CloudFiles> make_cloud_files() { return std::make_unique<LinuxCloudFiles>(); }

}  // namespace plenda
