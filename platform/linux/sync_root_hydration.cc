// Hydration: the first read of a dehydrated file fetches the whole document
// on a thread of its own, while every reader waits, interruptibly, for that
// one download.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/linux/placeholder_attributes.h"
#include "platform/linux/sync_root_fs_impl.h"

namespace plenda::linux_platform {

void SyncRootFs::start_hydration(const std::shared_ptr<Inode>& inode) {
  auto job = std::make_shared<HydrationJob>();
  job->expected = inode->a.size;
  job->inode = inode.get();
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

  std::unique_lock lock(inode->m);
  std::unique_lock transfer(job->transfer_mutex);
  if (job->abandoned) return;  // whoever abandoned it has settled the file
  if (job->transfers == 0 || job->failed) {
    // Nothing usable came: the file stays dehydrated, and empty, once the
    // readers promised a range of it have been answered.
    transfer.unlock();
    inode->no_reading_cv.wait(lock, [&] { return inode->reading == 0; });
    transfer.lock();
    if (job->abandoned) return;  // meanwhile, by its last waiter
    (void)::ftruncate(job->write_fd, 0);
    job->result = EIO;
  } else {
    // A short delivery becomes the file; nothing is padded.
    if (job->delivered != job->expected) (void)::ftruncate(job->write_fd, job->delivered);
    // Downloading is no modification: the file keeps the time it was shown
    // with, and the kernel keeps the pages readers already have.
    if (inode->a.stamp) {
      const timespec times[2] = {{0, UTIME_OMIT}, {*inode->a.stamp / 1'000'000'000, *inode->a.stamp % 1'000'000'000}};
      (void)::futimens(job->write_fd, times);
    }
    struct stat st;
    ::fstat(job->write_fd, &st);
    PlaceholderAttributes a = inode->a;
    a.hydrated = true;
    a.size = job->delivered;
    a.stamp = mtime_ns(st);
    job->result = write_attributes(fd_path(inode->fd), a, false);
    if (job->result == 0) inode->a = a;
  }
  ::close(job->write_fd);
  job->write_fd = -1;
  job->done = true;
  if (inode->job == job) inode->job.reset();
  job->done_cv.notify_all();
}

void SyncRootFs::empty_partial_file(Inode& inode, int fd, std::unique_lock<std::mutex>& lock) {
  // A reader promised its range is answered from the file: it is emptied after.
  inode.no_reading_cv.wait(lock, [&] { return inode.reading == 0; });
  (void)::ftruncate(fd, 0);  // no partial download is ever left as the file
}

void SyncRootFs::abandon(Inode& inode, const std::shared_ptr<HydrationJob>& job, std::unique_lock<std::mutex>* lock) {
  remove_request(job->key);
  if (inode.job == job) inode.job.reset();
  int fd;
  {
    std::lock_guard transfer(job->transfer_mutex);
    job->abandoned = true;
    fd = job->write_fd;
    job->write_fd = -1;
  }
  if (fd < 0) return;
  if (lock != nullptr) empty_partial_file(inode, fd, *lock);
  ::close(fd);
}

void SyncRootFs::take_over_content(Inode& inode) {
  std::shared_ptr<HydrationJob> job = inode.job;
  if (!job) return;
  abandon(inode, job, nullptr);
  job->result = 0;
  job->done = true;
  job->done_cv.notify_all();
}

int SyncRootFs::ensure_hydrated(fuse_req_t req, const std::shared_ptr<Inode>& inode, std::int64_t end) {
  std::unique_lock lock(inode->m);
  if (!inode->placeholder || inode->a.hydrated) return 0;
  if (!inode->job) start_hydration(inode);
  std::shared_ptr<HydrationJob> job = inode->job;
  if (job->done) {
    inode->job.reset();
    return job->result;
  }
  // A range past the document's end is there once the document is.
  end = std::min(end, job->expected);
  if (job->available >= end) return 0;
  ++job->waiters;
  // An interrupted reader (Ctrl-C) stops waiting at once.
  fuse_req_interrupt_func(
      req, [](fuse_req_t, void* data) { static_cast<HydrationJob*>(data)->done_cv.notify_all(); }, job.get());
  bool interrupted = false;
  while (!job->done && job->available < end) {
    if (fuse_req_interrupted(req)) {
      interrupted = true;
      break;
    }
    job->done_cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  fuse_req_interrupt_func(req, nullptr, nullptr);
  --job->waiters;
  if (interrupted) {
    if (job->waiters == 0) abandon(*inode, job, &lock);
    return EINTR;
  }
  return job->result;
}

int SyncRootFs::begin_read(fuse_req_t req, const std::shared_ptr<Inode>& inode, std::int64_t end) {
  for (;;) {
    if (const int error = ensure_hydrated(req, inode, end); error != 0) return error;
    std::lock_guard lock(inode->m);
    // Still there: the download may have failed, or been abandoned, since.
    const bool there = !inode->placeholder || inode->a.hydrated ||
                       (inode->job && !inode->job->done && inode->job->available >= std::min(end, inode->job->expected));
    if (there) {
      ++inode->reading;
      return 0;
    }
  }
}

void SyncRootFs::end_read(Inode& inode) {
  std::lock_guard lock(inode.m);
  if (--inode.reading == 0) inode.no_reading_cv.notify_all();
}

}  // namespace plenda::linux_platform
