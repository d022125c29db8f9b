/*
 * Keeps one shared Inode for each (dev, ino) pair, with two reference counts, kernel lookups and
 * daemon holds, under one mutex. find and add count a reference; forget and release take
 * references away, and an entry leaves once both counts reach zero. Each removal bumps the count
 * that add compares with the caller's, to tell its loader the state may be stale.
 */
#include "platform/linux/inode_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace plenda::linux_platform {

Inode::~Inode() {
  if (fd >= 0) ::close(fd);
}

void InodeTable::count(Counts& counts, Reference reference) {
  ++(reference == Reference::kLookup ? counts.lookups : counts.holds);
}

void InodeTable::erase_if_unused(Map::iterator it) {
  // Dropping the table's shared_ptr does not end the Inode while callers still hold theirs; its fd
  // closes with the last one.
  if (it->second.lookups != 0 || it->second.holds != 0) return;
  inodes_.erase(it);
  ++removals_;
}

std::uint64_t InodeTable::removals() {
  std::lock_guard lock(mutex_);
  return removals_;
}

std::shared_ptr<Inode> InodeTable::find(dev_t dev, ino_t ino, Reference reference) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find({dev, ino});
  if (it == inodes_.end()) return nullptr;
  count(it->second, reference);
  return it->second.inode;
}

std::shared_ptr<Inode> InodeTable::add(int fd, const struct stat& st, Reference reference, std::uint64_t removals_seen,
                                       const Loader& load) {
  std::lock_guard lock(mutex_);
  Counts& counts = inodes_[{st.st_dev, st.st_ino}];
  // Another caller added this file first: its Inode is kept and the duplicate descriptor closed.
  if (counts.inode) {
    ::close(fd);
  } else {
    counts.inode = std::make_shared<Inode>();
    counts.inode->fd = fd;
    counts.inode->dev = st.st_dev;
    counts.inode->ino = st.st_ino;
    counts.inode->is_dir = S_ISDIR(st.st_mode);
    // The loader runs under the table's mutex, before the new Inode is returned to anyone.
    load(*counts.inode, st, removals_ != removals_seen);
  }
  count(counts, reference);
  return counts.inode;
}

void InodeTable::forget(Inode& inode, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find({inode.dev, inode.ino});
  // An Inode that left the table may have had its key taken by a new one; a stale reference must
  // not count against the newer entry.
  if (it == inodes_.end() || it->second.inode.get() != &inode) return;
  // Capped, so forgetting more lookups than were counted stops at zero.
  it->second.lookups -= std::min(n, it->second.lookups);
  erase_if_unused(it);
}

void InodeTable::release(Inode& inode) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find({inode.dev, inode.ino});
  if (it == inodes_.end() || it->second.inode.get() != &inode) return;
  if (it->second.holds > 0) --it->second.holds;
  erase_if_unused(it);
}

}  // namespace plenda::linux_platform
