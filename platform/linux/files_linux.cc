/*
 * Linux file primitives: errno values turned into Error, a file written through a temporary that
 * is renamed into place, and whole reads of a file by path or by open descriptor. read_whole_file
 * opens the file and hands the descriptor to read_open_file, which reads with pread from offset
 * zero.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace plenda {

Error os_error(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error::os(code, text);
}

Error last_os_error() { return os_error(errno); }

Result<void> write_file_atomically(const std::string& path, std::string_view content, unsigned mode) {
  // The process id in the temporary's name keeps two processes that write the same path from
  // sharing one temporary.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(last_os_error());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  // open's mode is narrowed by the umask, so fchmod sets the exact mode; fsync puts the bytes on
  // disk before rename makes them visible under the path.
  const bool written = done == content.size() && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  // errno is taken before close, which may overwrite it; this value is used only when a step above
  // failed, and a failed rename takes its own.
  Error error = last_os_error();
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) error = last_os_error();
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  }
  return {};
}

Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  auto content = read_open_file(fd);
  ::close(fd);
  return content;
}

Result<std::string> read_open_file(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  // Read straight into the result: a document can be large, so no second copy.
  std::string content;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // One byte past the size lets the read reach end of file without growing: for a 200000-byte file
  // the buffer holds 200001, the first pread returns 200000, the next returns 0, and the string is
  // cut to 200000. Other files start at 65536 bytes and double whenever full.
  content.resize(sized ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) content.resize(content.size() * 2);
    // pread at the running offset leaves the descriptor's own position unused.
    const ssize_t n = ::pread(fd, content.data() + filled, content.size() - filled, static_cast<off_t>(filled));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

}  // namespace plenda
