// The inodes of the mounted sync root: one per file or directory the kernel
// knows of, or the daemon holds open beneath the mount.
//
// Lock order: InodeTable's mutex, then an Inode's `m`, then its hydration
// job's `transfer_mutex`. No lock is held while the provider is called.

#ifndef PLENDA_PLATFORM_LINUX_INODE_TABLE_H_
#define PLENDA_PLATFORM_LINUX_INODE_TABLE_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/linux/placeholder_attributes.h"

namespace plenda::linux_platform {

struct HydrationJob;

struct Inode : std::enable_shared_from_this<Inode> {
  int fd = -1;  // O_PATH, except the root's
  dev_t dev = 0;
  ino_t ino = 0;
  bool is_dir = false;

  // Under `m`.
  std::mutex m;
  bool placeholder = false;
  PlaceholderAttributes a;  // the stored state, when a placeholder
  bool listed = false;      // listed by the provider since the connection
  std::uint64_t changes = 0;  // the USN: counts content changes
  std::shared_ptr<HydrationJob> job;
  // Reads answered from a download still under way; the partial file is
  // not cut while any is being answered.
  int reading = 0;
  std::condition_variable no_reading_cv;
  int open_count = 0;  // handles opened through the mount

  ~Inode();
};

class InodeTable {
 public:
  // How a new reference to an inode is counted: a lookup the kernel will
  // forget, or a hold of the daemon's, which it releases.
  enum class Reference { kLookup, kHold };
  // Gives an inode new to the table its stored state (no lock is held on it
  // yet). `may_have_changed`: an inode left the table since the caller read
  // that state, and it may have been this file's, which changes it.
  using Loader = std::function<void(Inode&, const struct stat&, bool may_have_changed)>;

  // How many inodes have left the table so far.
  std::uint64_t removals();

  // The inode of the file (dev, ino) if the table has it, with one more reference.
  std::shared_ptr<Inode> find(dev_t dev, ino_t ino, Reference reference);

  // Returns the inode of the file that the O_PATH descriptor `fd` names,
  // adding it (it then owns `fd`) or counting one more reference (`fd` is
  // closed). `removals_seen`: removals() when the caller read the state
  // `load` gives.
  std::shared_ptr<Inode> add(int fd, const struct stat& st, Reference reference, std::uint64_t removals_seen,
                             const Loader& load);

  // The kernel forgets `n` lookups; an inode neither looked up nor held leaves the table.
  void forget(Inode& inode, std::uint64_t n);
  // The daemon releases a hold.
  void release(Inode& inode);

 private:
  struct Counts {
    std::shared_ptr<Inode> inode;
    std::uint64_t lookups = 0;
    std::uint64_t holds = 0;
  };

  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return std::hash<ino_t>()(key.ino) ^ (key.dev * 0x9e3779b97f4a7c15u); }
  };
  using Map = std::unordered_map<Key, Counts, KeyHash>;

  void count(Counts& counts, Reference reference);
  void erase_if_unused(Map::iterator it);

  std::mutex mutex_;
  Map inodes_;
  std::uint64_t removals_ = 0;
};

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_INODE_TABLE_H_
