#define FUSE_USE_VERSION 312
#include "platform/linux/sync_root_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>
#include <mutex>
#include <thread>
#include <variant>

#include "base/utf8.h"
#include "platform/linux/hresult_linux.h"
#include "platform/linux/placeholder_attributes.h"

namespace plenda::linux_platform {

namespace {

constexpr double kAttrTimeout = 1.0;

// One download of a whole file, which every reader of it waits for.
struct HydrationJob {
  std::int64_t expected = 0;
  CF_TRANSFER_KEY key = 0;
  std::condition_variable done_cv;  // waited on with the inode's mutex
  // Under the inode's mutex.
  bool done = false;
  int result = 0;
  int waiters = 0;
  // Under transfer_mutex: what the provider has delivered so far.
  std::mutex transfer_mutex;
  bool abandoned = false;
  int write_fd = -1;
  int transfers = 0;
  bool failed = false;
  std::int64_t delivered = 0;
};

struct Inode : std::enable_shared_from_this<Inode> {
  int fd = -1;  // O_PATH, except the root's
  dev_t dev = 0;
  ino_t ino = 0;
  bool is_dir = false;
  std::uint64_t nlookup = 0;  // under the filesystem's inode mutex

  std::mutex m;
  bool placeholder = false;
  PlaceholderAttributes a;  // the stored state, when a placeholder
  bool listed = false;
  std::uint64_t changes = 0;  // the USN: counts content changes
  std::shared_ptr<HydrationJob> job;
  int open_count = 0;  // opens by other processes

  ~Inode() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileHandle {
  int fd = -1;
  bool own = false;  // opened by this process: no close notification
};

struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
  bool own = false;
};

struct Listing {
  int dirfd = -1;
};

using Pending = std::variant<std::shared_ptr<HydrationJob>, Listing>;

bool is_own_thread(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  struct stat st;
  return ::stat(("/proc/self/task/" + std::to_string(ctx->pid)).c_str(), &st) == 0;
}

std::string link_target(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(fd_path(fd).c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

int run_command(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unmounts `path`: plainly first, then by detaching it when it is busy.
void unmount(const std::string& path) {
  if (::umount2(path.c_str(), 0) == 0) return;
  if (errno == EBUSY) {
    ::umount2(path.c_str(), MNT_DETACH);
    return;
  }
  if (errno == EPERM || errno == EACCES) {  // not root: the setuid helper may
    if (run_command({"fusermount3", "-u", "-q", path}) == 0) return;
    run_command({"fusermount3", "-u", "-q", "-z", path});
  }
}

// Ends a FUSE connection at once: every pending and future request fails.
// A thread of this process waiting on its own mount could otherwise keep
// the process from ever exiting. The control filesystem is mounted when
// missing, where the system lets us.
void abort_connection(dev_t device) {
  const std::string directory = "/sys/fs/fuse/connections";
  const std::string abort_file = directory + "/" + std::to_string(minor(device)) + "/abort";
  int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && ::mount("fusectl", directory.c_str(), "fusectl", 0, nullptr) == 0) {
    fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace

class SyncRootFs : public std::enable_shared_from_this<SyncRootFs> {
 public:
  SyncRootFs(std::string path, int dirfd, const CF_CALLBACK_REGISTRATION* table, const void* context,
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
    root_->nlookup = 2;
    struct stat st;
    if (::fstat(dirfd, &st) == 0) root_->dev = st.st_dev, root_->ino = st.st_ino;
  }

  ~SyncRootFs() { root_->fd = -1; }  // the kept descriptor belongs to the caller

  int mount();
  HRESULT execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters);
  HRESULT disconnect();
  const std::string& path() const { return path_; }
  int dirfd() const { return root_->fd; }
  CF_CONNECTION_KEY key() const { return key_; }

  // The FUSE operations.
  static SyncRootFs& of(fuse_req_t req) { return *static_cast<SyncRootFs*>(fuse_req_userdata(req)); }
  std::shared_ptr<Inode> inode(fuse_ino_t ino);
  int lookup(fuse_ino_t parent, const char* name, fuse_entry_param* e);
  void forget(fuse_ino_t ino, std::uint64_t n);
  int attributes(Inode& inode, struct stat* st);
  int ensure_hydrated(fuse_req_t req, const std::shared_ptr<Inode>& inode);
  void mark_changed(Inode& inode);
  void populate(Inode& directory);
  void notify_closed(const std::string& path);
  std::string path_of(const Inode& inode) const;
  void refresh(Inode& inode);
  void store(Inode& inode);  // writes the inode's state; its lock held
  template <typename Handle>
  void keep(Handle* handle) {
    std::lock_guard lock(handles_mutex_);
    if constexpr (std::is_same_v<Handle, FileHandle>) open_files_.insert(handle);
    else open_dirs_.insert(handle);
  }
  template <typename Handle>
  void drop(Handle* handle) {
    std::lock_guard lock(handles_mutex_);
    if constexpr (std::is_same_v<Handle, FileHandle>) open_files_.erase(handle);
    else open_dirs_.erase(handle);
  }
  void close_remaining_handles();

 private:
  CF_TRANSFER_KEY add_request(Pending pending);
  void remove_request(CF_TRANSFER_KEY key);
  void start_hydration(const std::shared_ptr<Inode>& inode);
  void run_hydration(std::shared_ptr<Inode> inode, std::shared_ptr<HydrationJob> job);
  void abandon(Inode& inode, const std::shared_ptr<HydrationJob>& job);
  CF_CALLBACK_INFO callback_info(CF_TRANSFER_KEY key, const std::string& identity) const;
  void load_state(Inode& inode, const struct stat& st);

  std::string path_;
  void* context_;
  CF_CONNECTION_KEY key_;
  CF_CALLBACK fetch_placeholders_ = nullptr;
  CF_CALLBACK fetch_data_ = nullptr;
  CF_CALLBACK close_completion_ = nullptr;
  std::shared_ptr<Inode> root_;

  std::mutex inodes_mutex_;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Inode>> inodes_;

  std::mutex requests_mutex_;
  std::map<CF_TRANSFER_KEY, Pending> requests_;
  CF_TRANSFER_KEY next_key_ = 1;

  // Handles still open when the connection ends get no release: the
  // filesystem keeps them, to close what is left when it stops.
  std::mutex handles_mutex_;
  std::set<FileHandle*> open_files_;
  std::set<DirHandle*> open_dirs_;

  fuse_session* session_ = nullptr;
  dev_t device_ = 0;
  std::thread loop_;
  std::atomic<bool> disconnected_{false};
};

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
    const ssize_t n = ::pwrite(job.write_fd, data + done, static_cast<std::size_t>(d.Length - done), d.Offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hresult_from_errno(errno);
    }
    done += n;
  }
  ++job.transfers;
  job.delivered = std::max(job.delivered, d.Offset + d.Length);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Population.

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

// ---------------------------------------------------------------------------
// Hydration.

void SyncRootFs::start_hydration(const std::shared_ptr<Inode>& inode) {
  auto job = std::make_shared<HydrationJob>();
  job->expected = inode->a.size;
  job->write_fd = ::open(fd_path(inode->fd).c_str(), O_WRONLY | O_CLOEXEC);
  inode->job = job;
  if (job->write_fd < 0) {
    job->done = true;
    job->result = errno;
    return;
  }
  job->key = add_request(job);
  std::thread(&SyncRootFs::run_hydration, shared_from_this(), inode, job).detach();
}

void SyncRootFs::run_hydration(std::shared_ptr<Inode> inode, std::shared_ptr<HydrationJob> job) {
  std::string identity;
  {
    std::lock_guard lock(inode->m);
    identity = inode->a.identity;
  }
  const CF_CALLBACK_INFO info = callback_info(job->key, identity);
  CF_CALLBACK_PARAMETERS parameters;
  parameters.FetchData.RequiredFileOffset = 0;
  parameters.FetchData.RequiredLength = job->expected;
  if (fetch_data_ != nullptr) fetch_data_(&info, &parameters);
  remove_request(job->key);

  // Same order as abandon(): the inode, then the transfer.
  std::lock_guard lock(inode->m);
  std::lock_guard transfer(job->transfer_mutex);
  if (job->abandoned) return;  // whoever abandoned it emptied the file
  const std::string path = fd_path(inode->fd);
  if (job->transfers == 0 || job->failed) {
    // Nothing usable came: the file stays dehydrated, and empty.
    (void)::ftruncate(job->write_fd, 0);
    job->result = EIO;
  } else {
    // A short delivery becomes the file; nothing is padded.
    if (job->delivered != job->expected) (void)::ftruncate(job->write_fd, job->delivered);
    struct stat st;
    ::fstat(job->write_fd, &st);
    PlaceholderAttributes a = inode->a;
    a.hydrated = true;
    a.size = job->delivered;
    a.stamp = mtime_ns(st);
    job->result = write_attributes(path, a, false);
    if (job->result == 0) inode->a = a;
  }
  ::close(job->write_fd);
  job->write_fd = -1;
  job->done = true;
  if (inode->job == job) inode->job.reset();
  job->done_cv.notify_all();
}

void SyncRootFs::abandon(Inode& inode, const std::shared_ptr<HydrationJob>& job) {
  remove_request(job->key);
  if (inode.job == job) inode.job.reset();
  std::lock_guard lock(job->transfer_mutex);
  job->abandoned = true;
  if (job->write_fd >= 0) {
    (void)::ftruncate(job->write_fd, 0);  // no partial download is ever left as the file
    ::close(job->write_fd);
    job->write_fd = -1;
  }
}

int SyncRootFs::ensure_hydrated(fuse_req_t req, const std::shared_ptr<Inode>& inode) {
  std::unique_lock lock(inode->m);
  if (!inode->placeholder || inode->a.hydrated) return 0;
  if (!inode->job) start_hydration(inode);
  std::shared_ptr<HydrationJob> job = inode->job;
  if (job->done) {
    inode->job.reset();
    return job->result;
  }
  ++job->waiters;
  // An interrupted reader (Ctrl-C) stops waiting at once.
  fuse_req_interrupt_func(
      req, [](fuse_req_t, void* data) { static_cast<HydrationJob*>(data)->done_cv.notify_all(); }, job.get());
  bool interrupted = false;
  while (!job->done) {
    if (fuse_req_interrupted(req)) {
      interrupted = true;
      break;
    }
    job->done_cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  fuse_req_interrupt_func(req, nullptr, nullptr);
  --job->waiters;
  if (interrupted) {
    if (job->waiters == 0) abandon(*inode, job);
    return EINTR;
  }
  return job->result;
}

// ---------------------------------------------------------------------------
// Inodes.

std::shared_ptr<Inode> SyncRootFs::inode(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return root_;
  // The kernel holds a lookup on every inode it names, so it is alive.
  return reinterpret_cast<Inode*>(ino)->shared_from_this();
}

void SyncRootFs::load_state(Inode& inode, const struct stat& st) {
  auto a = read_attributes(fd_path(inode.fd));
  if (!a) return;
  inode.placeholder = true;
  inode.a = *a;
  if (inode.is_dir || !S_ISREG(st.st_mode)) return;
  // Changed while no service was connected: the stored content is the user's.
  const bool moved = a->stamp && *a->stamp != mtime_ns(st);
  if (!a->hydrated && (st.st_size != 0 || moved)) {
    inode.a.hydrated = true;
    inode.a.in_sync = false;
    inode.a.size = st.st_size;
    store(inode);
  } else if (a->hydrated && a->in_sync && moved) {
    inode.a.in_sync = false;
    store(inode);
  }
}

void SyncRootFs::store(Inode& inode) { write_attributes(fd_path(inode.fd), inode.a, inode.is_dir); }

void SyncRootFs::refresh(Inode& inode) {
  auto a = read_attributes(fd_path(inode.fd));
  std::lock_guard lock(inode.m);
  inode.placeholder = a.has_value();
  if (a) inode.a = *a;
}

int SyncRootFs::lookup(fuse_ino_t parent_ino, const char* name, fuse_entry_param* e) {
  std::shared_ptr<Inode> parent = inode(parent_ino);
  int fd = ::openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    bool listed;
    bool listable;
    {
      std::lock_guard lock(parent->m);
      listed = parent->listed;
      listable = parent.get() == root_.get() || parent->placeholder;
    }
    if (listed || !listable) return ENOENT;
    populate(*parent);
    fd = ::openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  struct stat st;
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::shared_ptr<Inode> node;
  {
    std::lock_guard lock(inodes_mutex_);
    auto& slot = inodes_[{st.st_dev, st.st_ino}];
    if (slot) {
      ::close(fd);
    } else {
      slot = std::make_shared<Inode>();
      slot->fd = fd;
      slot->dev = st.st_dev;
      slot->ino = st.st_ino;
      slot->is_dir = S_ISDIR(st.st_mode);
      load_state(*slot, st);
    }
    ++slot->nlookup;
    node = slot;
  }
  std::memset(e, 0, sizeof *e);
  e->ino = reinterpret_cast<fuse_ino_t>(node.get());
  e->attr_timeout = kAttrTimeout;
  e->entry_timeout = kAttrTimeout;
  return attributes(*node, &e->attr);
}

void SyncRootFs::forget(fuse_ino_t ino, std::uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  auto* node = reinterpret_cast<Inode*>(ino);
  std::lock_guard lock(inodes_mutex_);
  node->nlookup -= std::min(n, node->nlookup);
  if (node->nlookup == 0) inodes_.erase({node->dev, node->ino});
}

int SyncRootFs::attributes(Inode& inode, struct stat* st) {
  // The size on disk and the state must be read together: a hydration that
  // ends between the two would have the partial file's size taken for the
  // document's, and the kernel cuts the file short to the size it is told.
  std::lock_guard lock(inode.m);
  if (::fstatat(inode.fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) return errno;
  if (inode.placeholder && !inode.a.hydrated) {
    // Dehydrated: shown with the document's size, nothing of it on disk.
    st->st_size = inode.a.size;
    st->st_blocks = 0;
  }
  return 0;
}

void SyncRootFs::mark_changed(Inode& inode) {
  std::lock_guard lock(inode.m);
  ++inode.changes;
  if (!inode.placeholder || (inode.a.hydrated && !inode.a.in_sync)) return;
  inode.a.hydrated = true;
  inode.a.in_sync = false;
  store(inode);
}

std::string SyncRootFs::path_of(const Inode& inode) const {
  if (&inode == root_.get()) return path_;
  return link_target(inode.fd);
}

void SyncRootFs::notify_closed(const std::string& path) {
  if (close_completion_ == nullptr || path.empty()) return;
  const std::u16string wide = utf8_to_utf16(path);
  CF_CALLBACK_INFO info = callback_info(0, "");
  info.NormalizedPath = wide.c_str();
  CF_CALLBACK_PARAMETERS parameters;
  close_completion_(&info, &parameters);
}

// ---------------------------------------------------------------------------
// The FUSE operations.

namespace ops {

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

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  const std::string path = fd_path(node->fd);
  int error = 0;
  if ((to_set & FUSE_SET_ATTR_MODE) && ::chmod(path.c_str(), attr->st_mode) < 0) error = errno;
  if (!error && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (::fchownat(node->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) < 0) error = errno;
  }
  if (!error && (to_set & FUSE_SET_ATTR_SIZE)) {
    // Cutting a document to nothing needs none of its content; any other
    // size keeps part of it, so it is fetched first.
    if (attr->st_size != 0) error = f.ensure_hydrated(req, node);
    if (!error) {
      const int rc = fi != nullptr ? ::ftruncate(file(fi)->fd, attr->st_size) : ::truncate(path.c_str(), attr->st_size);
      if (rc < 0) error = errno;
    }
    if (!error) {
      {
        std::lock_guard lock(node->m);
        node->a.size = attr->st_size;
      }
      f.mark_changed(*node);
    }
  }
  if (!error && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) < 0) error = errno;
  }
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

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (::mkdirat(fs(req).inode(parent)->fd, name, mode) < 0) return (void)fuse_reply_err(req, errno);
  reply_new_entry(req, parent, name);
}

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

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
            unsigned int flags) {
  SyncRootFs& f = fs(req);
  auto to = f.inode(new_parent);
  if (::renameat2(f.inode(parent)->fd, name, to->fd, new_name, flags) < 0) return (void)fuse_reply_err(req, errno);
  const bool own = is_own_thread(req);
  fuse_reply_err(req, 0);
  // A file saved under another name and moved into place (as editors do)
  // is announced like a closed file, so that it is not left unsent.
  struct stat st;
  if (!own && ::fstatat(to->fd, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    f.notify_closed(f.path_of(*to) + "/" + new_name);
  }
}

int open_underlying(SyncRootFs& f, fuse_req_t req, Inode& node, int flags, fuse_file_info* fi) {
  flags &= ~(O_NOFOLLOW | O_APPEND | O_TRUNC | O_CREAT | O_EXCL);
  const int fd = ::open(fd_path(node.fd).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  auto* handle = new FileHandle{fd, is_own_thread(req)};
  f.keep(handle);
  fi->fh = reinterpret_cast<std::uint64_t>(handle);
  fi->keep_cache = 1;
  if (!handle->own) {
    std::lock_guard lock(node.m);
    ++node.open_count;
  }
  return 0;
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  const int error = open_underlying(f, req, *node, fi->flags, fi);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_open(req, fi);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  const int fd = ::openat(f.inode(parent)->fd, name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  ::close(fd);
  fuse_entry_param e;
  int error = f.lookup(parent, name, &e);
  if (error == 0) error = open_underlying(f, req, *reinterpret_cast<Inode*>(e.ino), fi->flags, fi);
  if (error != 0) return (void)fuse_reply_err(req, error);
  fuse_reply_create(req, &e, fi);
}

void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  if (const int error = f.ensure_hydrated(req, f.inode(ino)); error != 0) return (void)fuse_reply_err(req, error);
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = file(fi)->fd;
  buffer.buf[0].pos = offset;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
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

// The last release by another process announces the close.
void closed(SyncRootFs& f, Inode& node, bool own) {
  if (own) return;
  {
    std::lock_guard lock(node.m);
    if (--node.open_count > 0) return;
  }
  struct stat st;
  if (::fstatat(node.fd, "", &st, AT_EMPTY_PATH) == 0 && st.st_nlink == 0) return;  // deleted
  f.notify_closed(f.path_of(node));
}

// The request is gone once answered: everything it gives is taken before.
void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  FileHandle* handle = file(fi);
  f.drop(handle);
  ::close(handle->fd);
  const bool own = handle->own;
  delete handle;
  fuse_reply_err(req, 0);
  closed(f, *f.inode(ino), own);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  auto node = f.inode(ino);
  bool listable;
  {
    std::lock_guard lock(node->m);
    listable = ino == FUSE_ROOT_ID || node->placeholder;
  }
  // Every listing asks the provider: the directory is never complete. The
  // daemon's own opens (reading a parent's state) need no listing.
  const bool own = is_own_thread(req);
  if (listable && !own) f.populate(*node);
  const int fd = ::openat(node->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  auto* handle = new DirHandle;
  handle->dir = ::fdopendir(fd);
  if (handle->dir == nullptr) {
    const int error = errno;
    ::close(fd);
    delete handle;
    return (void)fuse_reply_err(req, error);
  }
  handle->own = own;
  f.keep(handle);
  if (!handle->own) {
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
        if (f.lookup(ino, name, &e) != 0) {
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

void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  SyncRootFs& f = fs(req);
  DirHandle* d = dir(fi);
  f.drop(d);
  ::closedir(d->dir);
  const bool own = d->own;
  delete d;
  fuse_reply_err(req, 0);
  closed(f, *f.inode(ino), own);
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
  if (std::strcmp(name, kAttrUsn) == 0 && ino != FUSE_ROOT_ID) {
    auto node = fs(req).inode(ino);
    std::string usn;
    {
      std::lock_guard lock(node->m);
      usn = std::to_string(node->changes);
    }
    if (size == 0) return (void)fuse_reply_xattr(req, usn.size());
    if (size < usn.size()) return (void)fuse_reply_err(req, ERANGE);
    return (void)fuse_reply_buf(req, usn.data(), usn.size());
  }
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

// Placeholder attributes are the daemon's: others may read them, not change them.
bool may_change(fuse_req_t req, const char* name) {
  const std::size_t n = std::strlen(kAttrPrefix);
  if (std::strncmp(name, kAttrPrefix, n) != 0 || (name[n] != '\0' && name[n] != '.')) return true;
  if (std::strcmp(name, kAttrSyncRoot) == 0) return true;  // the registration, not a placeholder's state
  return is_own_thread(req);
}

// The in-sync request: "1@<usn>" marks the file in sync provided its content
// has not changed since <usn>; "1" and "0" set the state as they say. The
// check and the mark happen under the inode's lock, as writes' counts do.
void set_in_sync(SyncRootFs& f, fuse_req_t req, fuse_ino_t ino, std::string_view value) {
  if (ino == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EINVAL);
  auto node = f.inode(ino);
  std::lock_guard lock(node->m);
  if (!node->placeholder) return (void)fuse_reply_err(req, ENODATA);
  const std::size_t at = value.find('@');
  if (at != std::string_view::npos &&
      node->changes != std::strtoull(std::string(value.substr(at + 1)).c_str(), nullptr, 10)) {
    return (void)fuse_reply_err(req, ESTALE);
  }
  PlaceholderAttributes a = node->a;
  a.in_sync = value.substr(0, at) == "1";
  struct stat st;
  if (a.in_sync && ::fstatat(node->fd, "", &st, AT_EMPTY_PATH) == 0) a.stamp = mtime_ns(st);
  const int error = write_attributes(fd_path(node->fd), a, node->is_dir);
  if (error == 0) node->a = a;
  fuse_reply_err(req, error);
}

void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size, int flags) {
  if (!may_change(req, name)) return (void)fuse_reply_err(req, EPERM);
  SyncRootFs& f = fs(req);
  if (std::strcmp(name, kAttrInSyncRequest) == 0) return set_in_sync(f, req, ino, std::string_view(value, size));
  const int rc = ::setxattr(xattr_path(f, ino).c_str(), name, value, size, flags);
  if (rc < 0) return (void)fuse_reply_err(req, errno);
  if (ino != FUSE_ROOT_ID) f.refresh(*f.inode(ino));
  fuse_reply_err(req, 0);
}

void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (!may_change(req, name)) return (void)fuse_reply_err(req, EPERM);
  SyncRootFs& f = fs(req);
  const int rc = ::removexattr(xattr_path(f, ino).c_str(), name);
  if (rc < 0) return (void)fuse_reply_err(req, errno);
  if (ino != FUSE_ROOT_ID) f.refresh(*f.inode(ino));
  fuse_reply_err(req, 0);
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
// Mounting.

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
  loop_ = std::thread([self = shared_from_this()] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 256);
    fuse_loop_cfg_set_idle_threads(config, 16);
    fuse_session_loop_mt(self->session_, config);
    fuse_loop_cfg_destroy(config);
  });
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) device_ = st.st_dev;
  return 0;
}

HRESULT SyncRootFs::disconnect() {
  if (disconnected_.exchange(true)) return S_OK;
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

HRESULT create_placeholders(int dirfd, CF_PLACEHOLDER_CREATE_INFO* array, std::uint32_t count,
                            std::uint32_t* created) {
  HRESULT first_failure = S_OK;
  *created = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& info = array[i];
    std::string name;
    if (info.RelativeFileName == nullptr || !utf16_to_utf8(info.RelativeFileName, name) || name.empty() ||
        name.find('/') != std::string::npos || name == "." || name == "..") {
      info.Result = E_INVALIDARG;
    } else {
      const bool is_dir = (info.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      int fd = is_dir ? (::mkdirat(dirfd, name.c_str(), 0755) == 0
                             ? ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1)
                      : ::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
      int error = fd < 0 ? errno : 0;
      if (fd >= 0) {
        struct stat st;
        ::fstat(fd, &st);
        PlaceholderAttributes a;
        a.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
        a.in_sync = (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0;
        a.hydrated = false;
        a.size = is_dir ? 0 : info.FsMetadata.FileSize;
        a.stamp = mtime_ns(st);
        error = write_attributes(fd_path(fd), a, is_dir);
        ::close(fd);
        // A placeholder without its attributes would pass for a new local file.
        if (error != 0) ::unlinkat(dirfd, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
      }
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

bool detach_stale_mount(const std::string& path) {
  // Opening asks the filesystem itself; stat could answer from the cache.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  if (fd >= 0 || errno != ENOTCONN) return false;
  unmount(path);
  return true;
}

Connection::Connection(std::shared_ptr<SyncRootFs> fs) : fs_(std::move(fs)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int dirfd,
                                                     const CF_CALLBACK_REGISTRATION* table, const void* context,
                                                     CF_CONNECTION_KEY key) {
  auto fs = std::make_shared<SyncRootFs>(path, dirfd, table, context, key);
  if (const int error = fs->mount(); error != 0) return fail("mount failed");
  return std::unique_ptr<Connection>(new Connection(std::move(fs)));
}

const std::string& Connection::path() const { return fs_->path(); }
int Connection::dirfd() const { return fs_->dirfd(); }
HRESULT Connection::execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters) {
  return fs_->execute(info, parameters);
}
HRESULT Connection::disconnect() { return fs_->disconnect(); }

}  // namespace plenda::linux_platform
