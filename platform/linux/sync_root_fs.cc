#include "platform/linux/sync_root_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "base/utf8.h"
#include "platform/linux/hresult_linux.h"
#include "platform/linux/placeholder_attributes.h"
#include "platform/linux/sync_root_fs_impl.h"

namespace plenda::linux_platform {

namespace {

constexpr double kAttrTimeout = 1.0;

std::string link_target(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(fd_path(fd).c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Whether a listing's inode numbers are those stat gives, on the file
// system of `dirfd`. Not on every one: overlayfs may list the layers'
// numbers, btrfs lists one number for every subvolume root.
bool listed_ino_is_stat_ino(int dirfd) {
  struct statfs st;
  if (::fstatfs(dirfd, &st) != 0) return false;
  switch (st.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

SyncRootFs::SyncRootFs(std::string path, int dirfd, const CF_CALLBACK_REGISTRATION* table, const void* context,
                       CF_CONNECTION_KEY key)
    : path_(std::move(path)), context_(const_cast<void*>(context)), key_(key) {
  for (const CF_CALLBACK_REGISTRATION* r = table; r->Type != CF_CALLBACK_TYPE_NONE; ++r) {
    if (r->Type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) fetch_placeholders_ = r->Callback;
    if (r->Type == CF_CALLBACK_TYPE_FETCH_DATA) fetch_data_ = r->Callback;
    if (r->Type == CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION) close_completion_ = r->Callback;
  }
  root_ = std::make_shared<Inode>();
  root_->fd = dirfd;
  root_->is_dir = true;
  struct stat st;
  if (::fstat(dirfd, &st) == 0) root_->dev = st.st_dev, root_->ino = st.st_ino;
  listed_ino_is_stat_ino_ = listed_ino_is_stat_ino(dirfd);
}

SyncRootFs::~SyncRootFs() { root_->fd = -1; }  // the kept descriptor belongs to the caller

// ---------------------------------------------------------------------------
// Requests handed to the provider, and its answers.

CF_TRANSFER_KEY SyncRootFs::add_request(Pending pending) {
  std::lock_guard lock(requests_mutex_);
  const CF_TRANSFER_KEY key = next_key_++;
  requests_.emplace(key, std::move(pending));
  return key;
}

void SyncRootFs::remove_request(CF_TRANSFER_KEY key) {
  std::lock_guard lock(requests_mutex_);
  requests_.erase(key);
}

CF_CALLBACK_INFO SyncRootFs::callback_info(CF_TRANSFER_KEY key, const std::string& identity) const {
  CF_CALLBACK_INFO info;
  info.ConnectionKey = this->key();
  info.CallbackContext = context_;
  info.TransferKey = key;
  info.RequestKey = key;
  info.VolumeDosName = u"";
  info.FileIdentity = identity.empty() ? nullptr : identity.data();
  info.FileIdentityLength = static_cast<std::uint32_t>(identity.size());
  return info;
}

HRESULT SyncRootFs::execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) {
  Pending pending;
  {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(info->TransferKey);
    if (it == requests_.end()) return hresult_from_errno(ECANCELED);  // answered too late
    pending = it->second;
  }
  if (info->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
    auto* listing = std::get_if<Listing>(&pending);
    if (listing == nullptr) return E_INVALIDARG;
    auto& p = parameters->TransferPlaceholders;
    std::uint32_t created = 0;
    // Entries whose name exists are left alone: that is not a failure here.
    create_placeholders(listing->dirfd, p.PlaceholderArray, p.PlaceholderCount, &created);
    p.EntriesProcessed = p.PlaceholderCount;
    return S_OK;
  }
  if (info->Type != CF_OPERATION_TYPE_TRANSFER_DATA) return E_INVALIDARG;
  auto* job_ptr = std::get_if<std::shared_ptr<HydrationJob>>(&pending);
  if (job_ptr == nullptr) return E_INVALIDARG;
  HydrationJob& job = **job_ptr;
  const auto& d = parameters->TransferData;
  std::int64_t reached;
  {
    std::lock_guard lock(job.transfer_mutex);
    if (job.abandoned) return hresult_from_errno(ECANCELED);
    if (d.CompletionStatus != STATUS_SUCCESS) {
      job.failed = true;
      return S_OK;
    }
    if (d.Offset < 0 || d.Length < 0 || (d.Length > 0 && d.Buffer == nullptr)) return E_INVALIDARG;
    const char* data = static_cast<const char*>(d.Buffer);
    std::int64_t done = 0;
    while (done < d.Length) {
      const ssize_t n =
          ::pwrite(job.write_fd, data + done, static_cast<std::size_t>(d.Length - done), d.Offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return hresult_from_errno(errno);
      }
      done += n;
    }
    ++job.transfers;
    // Transfers come in order: what lies before the end of this one is there.
    if (d.Offset <= job.delivered) job.delivered = std::max(job.delivered, d.Offset + d.Length);
    reached = job.delivered;
  }
  // Readers whose range is there now need not wait for the rest.
  {
    std::lock_guard lock(job.inode->m);
    if (!job.abandoned) job.available = std::max(job.available, reached);
  }
  job.done_cv.notify_all();
  return S_OK;
}

void SyncRootFs::populate(Inode& directory) {
  std::string identity;
  {
    std::lock_guard lock(directory.m);
    identity = directory.a.identity;
  }
  Listing listing;
  listing.dirfd = ::openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing.dirfd < 0) return;
  const CF_TRANSFER_KEY key = add_request(listing);
  const CF_CALLBACK_INFO info = callback_info(key, identity);
  CF_CALLBACK_PARAMETERS parameters;
  if (fetch_placeholders_ != nullptr) fetch_placeholders_(&info, &parameters);
  remove_request(key);
  ::close(listing.dirfd);
  std::lock_guard lock(directory.m);
  directory.listed = true;
}

void SyncRootFs::notify_closed(const std::string& path) {
  if (close_completion_ == nullptr || path.empty()) return;
  // A name that is not UTF-8 keeps its bytes, so that the file can be found.
  const std::u16string wide = bytes_to_utf16_escaped(path);
  CF_CALLBACK_INFO info = callback_info(0, "");
  info.NormalizedPath = wide.c_str();
  CF_CALLBACK_PARAMETERS parameters;
  close_completion_(&info, &parameters);
}

std::string SyncRootFs::path_of(const Inode& inode) const {
  if (&inode == root_.get()) return path_;
  return link_target(inode.fd);
}

// ---------------------------------------------------------------------------
// Inodes and their state.

std::shared_ptr<Inode> SyncRootFs::inode(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return root_;
  // The kernel holds a lookup on every inode it names, so it is alive.
  return reinterpret_cast<Inode*>(ino)->shared_from_this();
}

std::shared_ptr<Inode> SyncRootFs::add_inode(int fd, const struct stat& st, InodeTable::Reference reference) {
  // The stored state is read before the table's lock is taken: it is the
  // slow part of a lookup, and a listing makes thousands of them.
  const std::uint64_t removals = inodes_.removals();
  std::optional<PlaceholderAttributes> stored = read_attributes(fd_path(fd));
  return inodes_.add(fd, st, reference, removals, [&](Inode& added, const struct stat& s, bool may_have_changed) {
    if (may_have_changed) stored = read_attributes(fd_path(added.fd));
    load_state(added, stored, s);
  });
}

void SyncRootFs::load_state(Inode& inode, const std::optional<PlaceholderAttributes>& stored, const struct stat& st) {
  if (!stored) return;
  inode.placeholder = true;
  inode.a = *stored;
  if (inode.is_dir || !S_ISREG(st.st_mode)) return;
  inode.a = with_offline_changes(*stored, st);
  if (inode.a != *stored) store(inode);
}

void SyncRootFs::store(Inode& inode) { write_attributes(fd_path(inode.fd), inode.a, inode.is_dir); }

int SyncRootFs::find_or_add(Inode& parent, const char* name, std::shared_ptr<Inode>* node) {
  struct stat st;
  if (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno != ENOENT) return errno;
    bool listed;
    bool listable;
    {
      std::lock_guard lock(parent.m);
      listed = parent.listed;
      listable = &parent == root_.get() || parent.placeholder;
    }
    if (listed || !listable) return ENOENT;
    populate(parent);
    if (::fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno;
  }
  *node = inodes_.find(st.st_dev, st.st_ino, InodeTable::Reference::kLookup);
  if (*node) return 0;
  const int fd = ::openat(parent.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  *node = add_inode(fd, st, InodeTable::Reference::kLookup);
  return 0;
}

int SyncRootFs::lookup(fuse_ino_t parent_ino, const char* name, fuse_entry_param* e, ino_t listed_ino) {
  std::shared_ptr<Inode> parent = inode(parent_ino);
  // An inode the kernel knows already needs no descriptor; a listing's
  // entry even names it, which spares the path lookup. Most entries of a
  // listing seen before are such.
  std::shared_ptr<Inode> node;
  if (listed_ino != 0 && listed_ino_is_stat_ino_) {
    node = inodes_.find(parent->dev, listed_ino, InodeTable::Reference::kLookup);
  }
  if (!node) {
    const int error = find_or_add(*parent, name, &node);
    if (error != 0) return error;
  }
  std::memset(e, 0, sizeof *e);
  e->ino = reinterpret_cast<fuse_ino_t>(node.get());
  e->attr_timeout = kAttrTimeout;
  e->entry_timeout = kAttrTimeout;
  const int error = attributes(*node, &e->attr);
  if (error != 0) inodes_.forget(*node, 1);  // the kernel is not told of it
  return error;
}

void SyncRootFs::forget(fuse_ino_t ino, std::uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  inodes_.forget(*reinterpret_cast<Inode*>(ino), n);
}

int SyncRootFs::attributes(Inode& inode, struct stat* st) {
  // The size on disk and the state must be read together: a hydration that
  // ends between the two would have the partial file's size taken for the
  // document's, and the kernel cuts the file short to the size it is told.
  std::lock_guard lock(inode.m);
  if (::fstatat(inode.fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) return errno;
  if (inode.placeholder && !inode.a.hydrated) {
    // Dehydrated: shown with the document's size, nothing of it on disk,
    // and its time unchanged while a download writes the file.
    st->st_size = inode.a.size;
    st->st_blocks = 0;
    if (inode.a.stamp) {
      st->st_mtim.tv_sec = static_cast<time_t>(*inode.a.stamp / 1'000'000'000);
      st->st_mtim.tv_nsec = static_cast<long>(*inode.a.stamp % 1'000'000'000);
    }
  }
  return 0;
}

void SyncRootFs::mark_changed(Inode& inode) {
  ++inode.changes;
  if (!inode.placeholder || (inode.a.hydrated && !inode.a.in_sync)) return;
  inode.a.hydrated = true;
  inode.a.in_sync = false;
  store(inode);
}

void SyncRootFs::restamp(Inode& inode) {
  if (!inode.placeholder || inode.is_dir || (inode.a.hydrated && !inode.a.in_sync)) return;
  struct stat st;
  if (::fstatat(inode.fd, "", &st, AT_EMPTY_PATH) != 0) return;
  inode.a.stamp = mtime_ns(st);
  store(inode);
}

void SyncRootFs::take_identity(Inode& file, const PlaceholderAttributes& replaced) {
  std::lock_guard lock(file.m);
  struct stat st;
  if (::fstatat(file.fd, "", &st, AT_EMPTY_PATH) != 0) return;
  file.placeholder = true;
  file.a = PlaceholderAttributes{.identity = replaced.identity, .in_sync = false, .hydrated = true,
                                 .size = st.st_size, .stamp = mtime_ns(st)};
  ++file.changes;
  store(file);
}

// ---------------------------------------------------------------------------
// The daemon's own access, beneath the mount.

int SyncRootFs::open_beneath(const std::string& relative) {
  const char* name = relative.empty() ? "." : relative.c_str();
  int fd = ::openat(root_->fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == EISDIR || errno == EACCES)) fd = ::openat(root_->fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  std::shared_ptr<Inode> node = root_;
  if (st.st_dev != root_->dev || st.st_ino != root_->ino) {
    const int path_fd = ::open(fd_path(fd).c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0) {
      const int error = errno;
      ::close(fd);
      return -error;
    }
    node = add_inode(path_fd, st, InodeTable::Reference::kHold);
  }
  std::lock_guard lock(held_mutex_);
  held_[fd] = std::move(node);
  return fd;
}

void SyncRootFs::close_beneath(int fd) {
  std::shared_ptr<Inode> node;
  {
    std::lock_guard lock(held_mutex_);
    auto it = held_.find(fd);
    if (it == held_.end()) return;
    node = std::move(it->second);
    held_.erase(it);
  }
  if (node != root_) inodes_.release(*node);
  ::close(fd);
}

std::shared_ptr<Inode> SyncRootFs::held(int fd) {
  std::lock_guard lock(held_mutex_);
  auto it = held_.find(fd);
  return it == held_.end() ? nullptr : it->second;
}

std::optional<PlaceholderAttributes> SyncRootFs::placeholder_state(int fd) {
  auto node = held(fd);
  if (!node) return std::nullopt;
  std::lock_guard lock(node->m);
  if (!node->placeholder) return std::nullopt;
  return node->a;
}

std::optional<std::uint64_t> SyncRootFs::change_count(int fd) {
  auto node = held(fd);
  if (!node) return std::nullopt;
  std::lock_guard lock(node->m);
  return node->changes;
}

int SyncRootFs::set_in_sync(int fd, bool in_sync, const std::int64_t* usn) {
  auto node = held(fd);
  if (!node) return EBADF;
  std::lock_guard lock(node->m);
  if (!node->placeholder) return ENODATA;
  if (usn != nullptr && node->changes != static_cast<std::uint64_t>(*usn)) return ESTALE;
  PlaceholderAttributes a = node->a;
  a.in_sync = in_sync;
  struct stat st;
  if (in_sync && ::fstat(fd, &st) == 0) a.stamp = mtime_ns(st);
  const int error = write_attributes(fd_path(node->fd), a, node->is_dir);
  if (error == 0) node->a = a;
  return error;
}

int SyncRootFs::convert_to_placeholder(int fd, const std::string& identity, bool mark_in_sync,
                                       const std::int64_t* usn) {
  auto node = held(fd);
  if (!node) return EBADF;
  std::lock_guard lock(node->m);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  PlaceholderAttributes a{.identity = identity, .in_sync = false, .hydrated = true,
                          .size = node->is_dir ? 0 : st.st_size, .stamp = mtime_ns(st)};
  // Changed since it was read: a placeholder now, not in sync, so that its
  // next close updates the document instead of creating another.
  const bool changed = usn != nullptr && node->changes != static_cast<std::uint64_t>(*usn);
  a.in_sync = mark_in_sync && !changed;
  if (const int error = write_attributes(fd_path(node->fd), a, node->is_dir)) return error;
  node->placeholder = true;
  node->a = a;
  return mark_in_sync && changed ? ESTALE : 0;
}

// ---------------------------------------------------------------------------
// Free space and keep on this device.

namespace {

// Only a document's placeholder can be freed or pinned. Its lock held.
bool is_document(const Inode& node) {
  return node.placeholder && !node.is_dir && node.a.identity.rfind("d:", 0) == 0;
}

}  // namespace

std::string SyncRootFs::free_space(const std::string& relative) {
  const int fd = open_beneath(relative);
  if (fd < 0) return "missing";
  std::shared_ptr<Inode> node = held(fd);
  std::string answer;
  {
    std::lock_guard lock(node->m);
    struct stat before, after;
    if (!is_document(*node)) {
      answer = "not-a-document";
    } else if (node->a.pinned) {
      answer = "pinned";
    } else if (!node->a.hydrated) {
      answer = "freed";  // nothing on disk already
    } else if (!node->a.in_sync) {
      answer = "not-in-sync";
    } else if (node->open_count > 0 || node->job) {
      answer = "in-use";
    } else if (::fstat(fd, &before) != 0 || ::ftruncate(fd, 0) != 0 || ::fstat(fd, &after) != 0) {
      answer = "failed";
    } else {
      // Shown with the size it had; the next read downloads it again.
      node->a.hydrated = false;
      node->a.size = before.st_size;
      node->a.stamp = mtime_ns(after);
      store(*node);
      answer = "freed";
    }
  }
  close_beneath(fd);
  // Pages the kernel keeps for the file would be read instead of the server.
  if (answer == "freed" && session_ != nullptr) {
    fuse_lowlevel_notify_inval_inode(session_, reinterpret_cast<fuse_ino_t>(node.get()), 0, 0);
  }
  return answer;
}

std::string SyncRootFs::set_pinned(const std::string& relative, bool pinned) {
  const int fd = open_beneath(relative);
  if (fd < 0) return "missing";
  std::shared_ptr<Inode> node = held(fd);
  std::string answer = "done";
  {
    std::lock_guard lock(node->m);
    if (!is_document(*node)) {
      answer = "not-a-document";
    } else if (node->a.pinned != pinned) {
      node->a.pinned = pinned;
      store(*node);
    }
  }
  close_beneath(fd);
  return answer;
}

// ---------------------------------------------------------------------------
// Open handles.

void SyncRootFs::keep(FileHandle* handle) {
  std::lock_guard lock(handles_mutex_);
  open_files_.insert(handle);
}

void SyncRootFs::keep(DirHandle* handle) {
  std::lock_guard lock(handles_mutex_);
  open_dirs_.insert(handle);
}

void SyncRootFs::drop(FileHandle* handle) {
  std::lock_guard lock(handles_mutex_);
  open_files_.erase(handle);
}

void SyncRootFs::drop(DirHandle* handle) {
  std::lock_guard lock(handles_mutex_);
  open_dirs_.erase(handle);
}

void SyncRootFs::close_remaining_handles() {
  std::lock_guard lock(handles_mutex_);
  for (FileHandle* handle : open_files_) {
    ::close(handle->fd);
    delete handle;
  }
  for (DirHandle* handle : open_dirs_) {
    ::closedir(handle->dir);
    delete handle;
  }
  open_files_.clear();
  open_dirs_.clear();
}

// ---------------------------------------------------------------------------

namespace {

// The names a directory holds: one read of it costs less than a failed
// creation for each name already there, which is most of a listing seen
// before.
std::unordered_set<std::string> names_in(int dirfd) {
  std::unordered_set<std::string> names;
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  for (dirent* entry; (entry = ::readdir(dir)) != nullptr;) names.emplace(entry->d_name);
  ::closedir(dir);
  return names;
}

// Creates one placeholder with its state; errno on failure.
int create_placeholder(int dirfd, const std::string& name, const CF_PLACEHOLDER_CREATE_INFO& info) {
  const bool is_dir = (info.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const int fd = is_dir ? (::mkdirat(dirfd, name.c_str(), 0755) == 0
                               ? ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                               : -1)
                        : ::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  struct stat st;
  ::fstat(fd, &st);
  PlaceholderAttributes a;
  a.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
  a.in_sync = (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0;
  a.hydrated = false;
  a.size = is_dir ? 0 : info.FsMetadata.FileSize;
  a.stamp = mtime_ns(st);
  const int error = write_attributes(fd, a, is_dir);
  ::close(fd);
  // A placeholder without its attributes would pass for a new local file.
  if (error != 0) ::unlinkat(dirfd, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  return error;
}

}  // namespace

HRESULT create_placeholders(int dirfd, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                            std::uint32_t* created) {
  HRESULT first_failure = S_OK;
  *created = 0;
  const std::unordered_set<std::string> existing = names_in(dirfd);
  for (std::uint32_t i = 0; i < count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& info = array[i];
    std::string name;
    if (info.RelativeFileName == nullptr || !utf16_to_utf8(info.RelativeFileName, name) || name.empty() ||
        name.find('/') != std::string::npos || name == "." || name == "..") {
      info.Result = E_INVALIDARG;
    } else {
      const int error = existing.contains(name) ? EEXIST : create_placeholder(dirfd, name, info);
      info.Result = error == 0 ? S_OK : hresult_from_errno(error);
    }
    if (hresult_failed(info.Result)) {
      if (!hresult_failed(first_failure)) first_failure = info.Result;
    } else {
      ++*created;
    }
  }
  return first_failure;
}

Connection::Connection(std::shared_ptr<SyncRootFs> fs) : fs_(std::move(fs)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int dirfd,
                                                     const CF_CALLBACK_REGISTRATION* table, const void* context,
                                                     CF_CONNECTION_KEY key) {
  auto fs = std::make_shared<SyncRootFs>(path, dirfd, table, context, key);
  if (fs->mount() != 0) return fail("mount failed");
  return std::unique_ptr<Connection>(new Connection(std::move(fs)));
}

const std::string& Connection::path() const { return fs_->path(); }
int Connection::dirfd() const { return fs_->dirfd(); }
HRESULT Connection::execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) {
  return fs_->execute(info, parameters);
}
HRESULT Connection::disconnect() { return fs_->disconnect(); }
SyncRootFs& Connection::fs() { return *fs_; }

}  // namespace plenda::linux_platform
