// The FUSE operations of the sync root, and its session. A passthrough to
// the folder beneath the mount (after libfuse's passthrough_hp), with what
// placeholders add: listings asked of the provider, hydration before reads,
// state kept as files change, close notifications.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/linux/placeholder_attributes.h"
#include "platform/linux/sync_root_fs_impl.h"
#include "platform/linux/sync_root_mount.h"

namespace plenda::linux_platform {

namespace ops {

constexpr double kAttrTimeout = 1.0;

SyncRootFs& fs(fuse_req_t req) { return SyncRootFs::of(req); }
FileHandle* file(fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }
DirHandle* dir(fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

void init(void*, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);  // truncation comes as setattr
  conn->max_readahead = 1u << 20;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  const int error = fs(req).lookup(parent, name, &e);
  if (error == ENOENT) {
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = 0;
    fuse_reply_entry(req, &e);
  } else if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t n) {
  fs(req).forget(ino, n);
  fuse_reply_none(req);
}

void forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t i = 0; i < count; ++i) fs(req).forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  const int error = fs(req).attributes(*fs(req).inode(ino), &st);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_attr(req, &st, kAttrTimeout);
}

int change_owner(Inode& node, const struct stat& attr, int to_set) {
  const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr.st_uid : static_cast<uid_t>(-1);
  const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr.st_gid : static_cast<gid_t>(-1);
  return ::fchownat(node.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0 ? errno : 0;
}

int change_size(SyncRootFs& f, fuse_req_t req, const std::shared_ptr<Inode>& node, off_t size, fuse_file_info* fi) {
  // Cutting a document to nothing needs none of its content; any other
  // size keeps part of it, so it is fetched first.
  if (size != 0) {
    if (const int error = f.ensure_hydrated(req, node); error != 0) return error;
  }
  std::lock_guard lock(node->m);
  // A download still under way would write the document back over the cut.
  if (node->placeholder && !node->a.hydrated) f.take_over_content(*node);
  const int rc = fi != nullptr ? ::ftruncate(file(fi)->fd, size) : ::truncate(fd_path(node->fd).c_str(), size);
  if (rc < 0) return errno;
  f.mark_changed(*node);
  return 0;
}

int change_times(SyncRootFs& f, Inode& node, const struct stat& attr, int to_set) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
  else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr.st_atim;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
  else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr.st_mtim;
  std::lock_guard lock(node.m);
  if (::utimensat(AT_FDCWD, fd_path(node.fd).c_str(), times, 0) < 0) return errno;
  // New times are not new content: the stamp follows, or the next start
  // would take the file for one changed while no service ran.
  f.restamp(node);
  return 0;
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  int error = 0;
  if ((to_set & FUSE_SET_ATTR_MODE) && ::chmod(fd_path(node->fd).c_str(), attr->st_mode) < 0) error = errno;
  if (!error && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) error = change_owner(*node, *attr, to_set);
  if (!error && (to_set & FUSE_SET_ATTR_SIZE)) error = change_size(f, req, node, attr->st_size, fi);
  if (!error && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) error = change_times(f, *node, *attr, to_set);
  if (error) return (void)fuse_reply_err(req, error);
  getattr(req, ino, fi);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(fs(req).inode(ino)->fd, "", buffer, PATH_MAX);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  buffer[n] = '\0';
  fuse_reply_readlink(req, buffer);
}

void reply_new_entry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  const int error = fs(req).lookup(parent, name, &e);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_entry(req, &e);
}

// Answers the making of `name` in `parent` (`made`: 0 or -1 with errno).
void reply_made(fuse_req_t req, fuse_ino_t parent, int parent_fd, const char* name, mode_t mode, int made) {
  if (made < 0) return (void)fuse_reply_err(req, errno);
  // The kernel applied the caller's umask already; the daemon's own is not.
  ::fchmodat(parent_fd, name, mode & 07777, AT_SYMLINK_NOFOLLOW);
  reply_new_entry(req, parent, name);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const int parent_fd = fs(req).inode(parent)->fd;
  reply_made(req, parent, parent_fd, name, mode, ::mkdirat(parent_fd, name, mode));
}

// FIFOs and sockets (and devices, for whoever may make them) are made
// beneath the mount as they would be anywhere; only regular files go up.
void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  const int parent_fd = fs(req).inode(parent)->fd;
  reply_made(req, parent, parent_fd, name, mode, ::mknodat(parent_fd, name, mode, rdev));
}

// A second name for a document would send it up under whichever name was
// closed last: the sync root has no hard links, as file systems without
// them answer.
void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (::symlinkat(target, fs(req).inode(parent)->fd, name) < 0) return (void)fuse_reply_err(req, errno);
  reply_new_entry(req, parent, name);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, ::unlinkat(fs(req).inode(parent)->fd, name, 0) < 0 ? errno : 0);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, ::unlinkat(fs(req).inode(parent)->fd, name, AT_REMOVEDIR) < 0 ? errno : 0);
}

// The document a plain file replaces when renamed over it, as editors save.
std::optional<PlaceholderAttributes> replaced_document(int from_dir, const char* name, int to_dir,
                                                       const char* new_name) {
  struct stat from, to;
  if (::fstatat(from_dir, name, &from, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(from.st_mode)) return std::nullopt;
  if (::fstatat(to_dir, new_name, &to, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(to.st_mode)) return std::nullopt;
  if (read_attributes(fd_path(from_dir) + "/" + name)) return std::nullopt;  // not a plain file
  auto replaced = read_attributes(fd_path(to_dir) + "/" + new_name);
  if (!replaced || replaced->identity.rfind("d:", 0) != 0) return std::nullopt;
  return replaced;
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
            unsigned int flags) {
  SyncRootFs& f = fs(req);
  auto from = f.inode(parent);
  auto to = f.inode(new_parent);
  const auto replaced = (flags & RENAME_EXCHANGE) ? std::nullopt : replaced_document(from->fd, name, to->fd, new_name);
  if (::renameat2(from->fd, name, to->fd, new_name, flags) < 0) return (void)fuse_reply_err(req, errno);
  if (replaced) {
    // The file now stands for the replaced document: its content goes up as
    // that document's, not as a new one.
    fuse_entry_param e;
    if (f.lookup(new_parent, new_name, &e) == 0) {
      f.take_identity(*f.inode(e.ino), *replaced);
      f.forget(e.ino, 1);
    }
  }
  fuse_reply_err(req, 0);
  // A file saved under another name and moved into place is announced like
  // a closed file, so that it is not left unsent.
  struct stat st;
  if (::fstatat(to->fd, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    f.notify_closed(f.path_of(*to) + "/" + new_name);
  }
}

int open_underlying(SyncRootFs& f, const std::shared_ptr<Inode>& node, int flags, fuse_file_info* fi) {
  flags &= ~(O_NOFOLLOW | O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
  const int fd = ::open(fd_path(node->fd).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  auto* handle = new FileHandle{node, fd};
  f.keep(handle);
  fi->fh = reinterpret_cast<std::uint64_t>(handle);
  fi->keep_cache = 1;
  std::lock_guard lock(node->m);
  ++node->open_count;
  return 0;
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  const int error = open_underlying(f, f.inode(ino), fi->flags, fi);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_open(req, fi);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  const int parent_fd = f.inode(parent)->fd;
  const int flags = (fi->flags | O_CREAT) & ~O_NOFOLLOW;
  int fd = ::openat(parent_fd, name, flags | O_EXCL, mode);
  if (fd >= 0) {
    // The kernel applied the caller's umask already; the daemon's own is not.
    ::fchmod(fd, mode & 07777);
  } else if (errno == EEXIST && !(fi->flags & O_EXCL)) {
    fd = ::openat(parent_fd, name, flags & ~O_CREAT);
  }
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  ::close(fd);
  fuse_entry_param e;
  int error = f.lookup(parent, name, &e);
  if (error == 0) error = open_underlying(f, f.inode(e.ino), fi->flags, fi);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_create(req, &e, fi);
}

void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  if (const int error = f.begin_read(req, node, end); error != 0) return (void)fuse_reply_err(req, error);
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = file(fi)->fd;
  buffer.buf[0].pos = offset;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
  f.end_read(*node);
}

void write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  bool whole;
  {
    std::lock_guard lock(node->m);
    whole = offset == 0 && static_cast<std::int64_t>(size) >= node->a.size;
  }
  // A write that does not cover the whole document keeps the rest of it.
  if (!whole) {
    if (const int error = f.ensure_hydrated(req, node); error != 0) return (void)fuse_reply_err(req, error);
  }
  std::lock_guard lock(node->m);
  // The user's bytes are the whole content: a download still under way must
  // not write the document over them.
  if (node->placeholder && !node->a.hydrated) f.take_over_content(*node);
  const ssize_t n = ::pwrite(file(fi)->fd, data, size, offset);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  f.mark_changed(*node);
  fuse_reply_write(req, static_cast<std::size_t>(n));
}

void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  const int fd = ::dup(file(fi)->fd);
  fuse_reply_err(req, fd < 0 ? errno : (::close(fd) < 0 ? errno : 0));
}

void fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  const int rc = datasync ? ::fdatasync(file(fi)->fd) : ::fsync(file(fi)->fd);
  fuse_reply_err(req, rc < 0 ? errno : 0);
}

// The last release of a file or directory announces its close.
void closed(SyncRootFs& f, Inode& node) {
  {
    std::lock_guard lock(node.m);
    if (--node.open_count > 0) return;
  }
  struct stat st;
  if (::fstatat(node.fd, "", &st, AT_EMPTY_PATH) == 0 && st.st_nlink == 0) return;  // deleted
  f.notify_closed(f.path_of(node));
}

void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  FileHandle* handle = file(fi);
  f.drop(handle);
  ::close(handle->fd);
  // The handle's reference keeps the inode: once answered, the kernel may
  // forget it at once.
  const std::shared_ptr<Inode> node = std::move(handle->inode);
  delete handle;
  fuse_reply_err(req, 0);
  closed(f, *node);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  bool listable;
  {
    std::lock_guard lock(node->m);
    listable = ino == FUSE_ROOT_ID || node->placeholder;
  }
  // Every listing asks the provider: the directory is never complete.
  if (listable) f.populate(*node);
  const int fd = ::openat(node->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return (void)fuse_reply_err(req, error);
  }
  auto* handle = new DirHandle{node, stream};
  f.keep(handle);
  {
    std::lock_guard lock(node->m);
    ++node->open_count;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(handle);
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void list(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  SyncRootFs& f = fs(req);
  DirHandle* d = dir(fi);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  if (offset != d->offset) {
    ::seekdir(d->dir, offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  for (;;) {
    if (d->entry == nullptr) {
      errno = 0;
      d->entry = ::readdir(d->dir);
      if (d->entry == nullptr) {
        if (errno != 0 && used == 0) return (void)fuse_reply_err(req, errno);
        break;
      }
    }
    const char* name = d->entry->d_name;
    const off_t next = d->entry->d_off;
    const bool dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
    std::size_t entry_size;
    if (plus) {
      fuse_entry_param e{};
      if (!dot) {
        if (f.lookup(ino, name, &e, d->entry->d_ino) != 0) {
          d->entry = nullptr;
          d->offset = next;
          continue;
        }
      } else {
        e.attr.st_ino = d->entry->d_ino;
        e.attr.st_mode = static_cast<mode_t>(d->entry->d_type << 12);
      }
      entry_size = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, next);
      if (entry_size > size - used) {
        if (!dot) f.forget(e.ino, 1);  // not sent: the kernel never saw this lookup
        break;
      }
    } else {
      struct stat st{};
      st.st_ino = d->entry->d_ino;
      st.st_mode = static_cast<mode_t>(d->entry->d_type << 12);
      entry_size = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
      if (entry_size > size - used) break;
    }
    used += entry_size;
    d->entry = nullptr;
    d->offset = next;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  list(req, ino, size, offset, fi, false);
}

void readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  list(req, ino, size, offset, fi, true);
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  DirHandle* d = dir(fi);
  f.drop(d);
  ::closedir(d->dir);
  const std::shared_ptr<Inode> node = std::move(d->inode);
  delete d;
  fuse_reply_err(req, 0);
  closed(f, *node);
}

void statfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  if (::fstatvfs(fs(req).inode(ino)->fd, &st) < 0) {
    // O_PATH descriptors cannot be asked; the sync root's folder can.
    if (::fstatvfs(fs(req).dirfd(), &st) < 0) return (void)fuse_reply_err(req, errno);
  }
  fuse_reply_statfs(req, &st);
}

std::string xattr_path(SyncRootFs& f, fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? fd_path(f.dirfd()) : fd_path(f.inode(ino)->fd);
}

void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
  const std::string path = xattr_path(fs(req), ino);
  if (size == 0) {
    const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    return (void)(n < 0 ? fuse_reply_err(req, errno) : fuse_reply_xattr(req, static_cast<std::size_t>(n)));
  }
  std::vector<char> value(size);
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), size);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_buf(req, value.data(), static_cast<std::size_t>(n));
}

void listxattr(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
  const std::string path = xattr_path(fs(req), ino);
  if (size == 0) {
    const ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
    return (void)(n < 0 ? fuse_reply_err(req, errno) : fuse_reply_xattr(req, static_cast<std::size_t>(n)));
  }
  std::vector<char> names(size);
  const ssize_t n = ::listxattr(path.c_str(), names.data(), size);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_buf(req, names.data(), static_cast<std::size_t>(n));
}

// Placeholder attributes are the daemon's, which changes them beneath the
// mount: through it they may be read, not changed.
bool may_change(const char* name) {
  const std::size_t n = std::strlen(kAttrPrefix);
  if (std::strncmp(name, kAttrPrefix, n) != 0 || (name[n] != '\0' && name[n] != '.')) return true;
  return std::strcmp(name, kAttrSyncRoot) == 0;  // the registration, not a placeholder's state
}

void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size, int flags) {
  if (!may_change(name)) return (void)fuse_reply_err(req, EPERM);
  const int rc = ::setxattr(xattr_path(fs(req), ino).c_str(), name, value, size, flags);
  fuse_reply_err(req, rc < 0 ? errno : 0);
}

void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (!may_change(name)) return (void)fuse_reply_err(req, EPERM);
  const int rc = ::removexattr(xattr_path(fs(req), ino).c_str(), name);
  fuse_reply_err(req, rc < 0 ? errno : 0);
}

fuse_lowlevel_ops make() {
  fuse_lowlevel_ops o{};
  o.init = init;
  o.lookup = lookup;
  o.forget = forget;
  o.forget_multi = forget_multi;
  o.getattr = getattr;
  o.setattr = setattr;
  o.readlink = readlink;
  o.mkdir = mkdir;
  o.mknod = mknod;
  o.link = link;
  o.symlink = symlink;
  o.unlink = unlink;
  o.rmdir = rmdir;
  o.rename = rename;
  o.open = open;
  o.create = create;
  o.read = read;
  o.write = write;
  o.flush = flush;
  o.fsync = fsync;
  o.release = release;
  o.opendir = opendir;
  o.readdir = readdir;
  o.readdirplus = readdirplus;
  o.releasedir = releasedir;
  o.statfs = statfs;
  o.getxattr = getxattr;
  o.listxattr = listxattr;
  o.setxattr = setxattr;
  o.removexattr = removexattr;
  return o;
}

}  // namespace ops

// ---------------------------------------------------------------------------
// The session.

int SyncRootFs::mount() {
  static const fuse_lowlevel_ops operations = ops::make();
  // Private to the user who mounts it (no allow_other); the kernel checks
  // permissions by the files' modes.
  const char* argv[] = {"plenda-sync", "-o", "fsname=plenda,subtype=plenda,default_permissions"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &operations, sizeof operations, this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return EIO;
  if (fuse_session_mount(session_, path_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return EIO;
  }
  // Read from the mount table: the daemon never enters its own mount.
  device_ = fuse_mount_device(path_).value_or(0);
  // Commands of the same user free space or keep documents here through it;
  // without it, the sync root works all the same.
  (void)control_.start(path_, [this](ControlVerb verb, const std::string& relative) {
    if (verb == ControlVerb::kFree) return free_space(relative);
    return set_pinned(relative, verb == ControlVerb::kPin);
  });
  loop_ = std::thread([self = shared_from_this()] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 256);
    fuse_loop_cfg_set_idle_threads(config, 16);
    fuse_session_loop_mt(self->session_, config);
    fuse_loop_cfg_destroy(config);
  });
  return 0;
}

HRESULT SyncRootFs::disconnect() {
  if (disconnected_.exchange(true)) return S_OK;
  control_.stop();
  // Files still open keep the mount busy: it is detached, as Windows goes on
  // while handles are open. The loop answers requests until the connection
  // is gone; aborting it then ends whatever still waits on it.
  unmount(path_);
  if (device_ != 0) abort_connection(device_);
  fuse_session_exit(session_);
  if (loop_.joinable()) loop_.join();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  close_remaining_handles();
  return S_OK;
}

}  // namespace plenda::linux_platform
