#include "platform/linux/inode_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace plenda::linux_platform {

Inode::~Inode() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<Inode> InodeTable::add(int fd, const struct stat& st, Reference reference, const Loader& load) {
  std::lock_guard lock(mutex_);
  Counts& counts = inodes_[{st.st_dev, st.st_ino}];
  if (counts.inode) {
    ::close(fd);
  } else {
    counts.inode = std::make_shared<Inode>();
    counts.inode->fd = fd;
    counts.inode->dev = st.st_dev;
    counts.inode->ino = st.st_ino;
    counts.inode->is_dir = S_ISDIR(st.st_mode);
    load(*counts.inode, st);
  }
  ++(reference == Reference::kLookup ? counts.lookups : counts.holds);
  return counts.inode;
}

void InodeTable::forget(Inode& inode, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find({inode.dev, inode.ino});
  if (it == inodes_.end() || it->second.inode.get() != &inode) return;
  it->second.lookups -= std::min(n, it->second.lookups);
  if (it->second.lookups == 0 && it->second.holds == 0) inodes_.erase(it);
}

void InodeTable::release(Inode& inode) {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find({inode.dev, inode.ino});
  if (it == inodes_.end() || it->second.inode.get() != &inode) return;
  if (it->second.holds > 0) --it->second.holds;
  if (it->second.lookups == 0 && it->second.holds == 0) inodes_.erase(it);
}

}  // namespace plenda::linux_platform
