// The filesystem behind a Connection. Its parts, each in its own file:
//   sync_root_ops.cc        the FUSE operations and the session
//   sync_root_fs.cc         the provider's requests and answers, lookups,
//                           placeholder state and creation, freeing and
//                           pinning, the daemon's own access beneath the mount
//   sync_root_hydration.cc  downloads that readers wait for
//   inode_table.h           the inodes, and the order of the locks
//   placeholder_attributes.h  the state record stored with each file
//   sync_root_mount.h       the mount as the rest of the system sees it
//   local_control.h         the channel that free/pin/unpin commands use

#ifndef PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_IMPL_H_
#define PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_IMPL_H_

#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse_lowlevel.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "platform/cloud_files.h"
#include "platform/linux/inode_table.h"
#include "platform/linux/local_control.h"

namespace plenda::linux_platform {

// One download of a whole file. It arrives in order from its start; each
// reader waits only until its own range is there.
struct HydrationJob {
  std::int64_t expected = 0;
  CF_TRANSFER_KEY key = 0;
  Inode* inode = nullptr;  // alive while the download runs: its thread holds it
  std::condition_variable done_cv;  // waited on with the inode's mutex; also told of progress
  // Under the inode's mutex.
  std::int64_t available = 0;  // bytes from the start already in the file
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

// An open file or directory of the mount; it keeps its inode alive until
// its release, whatever the kernel forgets meanwhile.
struct FileHandle {
  std::shared_ptr<Inode> inode;
  int fd = -1;
};

struct DirHandle {
  std::shared_ptr<Inode> inode;
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
};

// A listing the provider answers with TRANSFER_PLACEHOLDERS.
struct Listing {
  int dirfd = -1;
};

using Pending = std::variant<std::shared_ptr<HydrationJob>, Listing>;

class SyncRootFs : public std::enable_shared_from_this<SyncRootFs> {
 public:
  SyncRootFs(std::string path, int dirfd, const CF_CALLBACK_REGISTRATION* table, const void* context,
             CF_CONNECTION_KEY key);
  ~SyncRootFs();

  const std::string& path() const { return path_; }
  int dirfd() const { return root_->fd; }
  CF_CONNECTION_KEY key() const { return key_; }

  // Session (sync_root_ops.cc).
  int mount();
  HRESULT disconnect();
  static SyncRootFs& of(fuse_req_t req) { return *static_cast<SyncRootFs*>(fuse_req_userdata(req)); }

  // The provider's answers.
  HRESULT execute(const CF_OPERATION_INFO* info, CF_OPERATION_PARAMETERS* parameters);

  // The daemon's own access to files, beneath the mount: it never enters
  // the mount, so nothing of the service can wait on its own answers.
  // `relative` is a path under the sync root ("" for the root itself).
  int open_beneath(const std::string& relative);  // a descriptor, or -errno
  void close_beneath(int fd);
  std::optional<PlaceholderAttributes> placeholder_state(int fd);
  std::optional<std::uint64_t> change_count(int fd);
  // Marks the file in sync (or not), checking with a USN that it has not
  // changed since; ESTALE when it has.
  int set_in_sync(int fd, bool in_sync, const std::int64_t* usn);
  int convert_to_placeholder(int fd, const std::string& identity, bool mark_in_sync, const std::int64_t* usn);

  // Inodes.
  std::shared_ptr<Inode> inode(fuse_ino_t ino);
  // `listed_ino`: the inode number a listing of `parent` gave for `name`, if any.
  int lookup(fuse_ino_t parent, const char* name, fuse_entry_param* e, ino_t listed_ino = 0);
  void forget(fuse_ino_t ino, std::uint64_t n);
  int attributes(Inode& inode, struct stat* st);
  void populate(Inode& directory);

  // Placeholder state, each with the inode's lock held.
  void store(Inode& inode);
  void mark_changed(Inode& inode);
  // Times or modes changed, content not: the stamp follows the file.
  void restamp(Inode& inode);
  // A plain file renamed over a document placeholder takes its place.
  void take_identity(Inode& file, const PlaceholderAttributes& replaced);

  // Hydration (sync_root_hydration.cc). Waits until the file's first `end`
  // bytes are there (the whole file by default) and the rest may come.
  int ensure_hydrated(fuse_req_t req, const std::shared_ptr<Inode>& inode, std::int64_t end = INT64_MAX);
  // The user's bytes replace the whole content: a download under way is
  // abandoned and its waiters read what the user wrote. The inode's lock held.
  void take_over_content(Inode& inode);
  // A read of the file's first `end` bytes: waits until they are there and
  // keeps them there until end_read.
  int begin_read(fuse_req_t req, const std::shared_ptr<Inode>& inode, std::int64_t end);
  void end_read(Inode& inode);

  // Asked through the local control channel, for a document under the
  // root: its content dropped to free space (never when not in sync, pinned
  // or open), or kept on this device. The answer word of the channel.
  std::string free_space(const std::string& relative);
  std::string set_pinned(const std::string& relative, bool pinned);

  void notify_closed(const std::string& path);
  std::string path_of(const Inode& inode) const;

  void keep(FileHandle* handle);
  void keep(DirHandle* handle);
  void drop(FileHandle* handle);
  void drop(DirHandle* handle);

 private:
  CF_TRANSFER_KEY add_request(Pending pending);
  void remove_request(CF_TRANSFER_KEY key);
  CF_CALLBACK_INFO callback_info(CF_TRANSFER_KEY key, const std::string& identity) const;
  // The inode of the file that the O_PATH descriptor `fd` names (see InodeTable::add).
  std::shared_ptr<Inode> add_inode(int fd, const struct stat& st, InodeTable::Reference reference);
  // The inode of `name` in `parent`, with one more lookup counted;
  // a directory not listed yet is listed first when the name is not there.
  int find_or_add(Inode& parent, const char* name, std::shared_ptr<Inode>* node);
  void load_state(Inode& inode, const std::optional<PlaceholderAttributes>& stored, const struct stat& st);
  std::shared_ptr<Inode> held(int fd);

  void start_hydration(const std::shared_ptr<Inode>& inode);
  void run_hydration(std::shared_ptr<Inode> inode, std::shared_ptr<HydrationJob> job);
  // Stops a download. With the inode's lock, the partial file is emptied
  // once no read is answered from it; without, the caller rewrites it.
  void abandon(Inode& inode, const std::shared_ptr<HydrationJob>& job, std::unique_lock<std::mutex>* lock);
  static void empty_partial_file(Inode& inode, int fd, std::unique_lock<std::mutex>& lock);
  void close_remaining_handles();

  std::string path_;
  void* context_;
  CF_CONNECTION_KEY key_;
  CF_CALLBACK fetch_placeholders_ = nullptr;
  CF_CALLBACK fetch_data_ = nullptr;
  CF_CALLBACK close_completion_ = nullptr;
  std::shared_ptr<Inode> root_;
  bool listed_ino_is_stat_ino_ = false;  // a listing's inode numbers find inodes
  InodeTable inodes_;

  std::mutex requests_mutex_;
  std::map<CF_TRANSFER_KEY, Pending> requests_;
  CF_TRANSFER_KEY next_key_ = 1;

  // The daemon's descriptors beneath the mount, and the inodes they hold.
  std::mutex held_mutex_;
  std::map<int, std::shared_ptr<Inode>> held_;

  // Handles still open when the connection ends get no release: the
  // filesystem keeps them, to close what is left when it stops.
  std::mutex handles_mutex_;
  std::set<FileHandle*> open_files_;
  std::set<DirHandle*> open_dirs_;

  ControlServer control_;
  fuse_session* session_ = nullptr;
  dev_t device_ = 0;
  std::thread loop_;
  std::atomic<bool> disconnected_{false};
};

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_SYNC_ROOT_FS_IMPL_H_
