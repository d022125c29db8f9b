/*
 * Runs the control channel of a sync root on an abstract Unix socket, and asks it from the command
 * side. ControlServer::start binds and listens, then one thread accepts connections one at a time;
 * stop wakes that thread through a pipe, joins it and closes every descriptor. Each request is a
 * verb, a NUL and a path, sent until the writer shuts its side, and it is answered with one word
 * before the connection closes.
 */
#include "platform/linux/local_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace plenda::linux_platform {

namespace {

// Indexed by ControlVerb, so the order must match kFree, kPin, kUnpin.
constexpr const char* kVerbs[] = {"free", "pin", "unpin"};

// "\0plenda-sync/<uid>/<hash of the sync root>": abstract, so nothing is
// left behind on disk, and one per user and sync root.
sockaddr_un socket_address(const std::string& sync_root, socklen_t* length) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The same sync root text always yields the same name, and the euid in the name keeps users
  // apart.
  for (unsigned char c : sync_root) hash = (hash ^ c) * 1099511628211ull;
  char name[96];
  const int n = std::snprintf(name, sizeof name, "plenda-sync/%u/%016llx", static_cast<unsigned>(::geteuid()),
                              static_cast<unsigned long long>(hash));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero from value initialisation, which makes the name abstract. The length
  // counts that byte and the name but no terminating NUL, since an abstract name is every byte up
  // to the length.
  std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(n));
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, which ends the loop instead of spinning.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  // Reads until end of file or until at least `limit` bytes have arrived; the last block may take
  // the result up to limit + 4095 bytes.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool same_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the peer's credentials from connect time, compared here with the server's
  // effective uid.
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

Result<void> ControlServer::start(const std::string& sync_root, ControlHandler handler) {
  handler_ = std::move(handler);
  socklen_t length;
  const sockaddr_un address = socket_address(sync_root, &length);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail(last_os_error());
  // Binding fails when the abstract name is already taken, as by another service for the same user
  // and sync root.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Taken before stop, whose close calls may change errno.
    Error error = last_os_error();
    stop();
    return fail(std::move(error));
  }
  thread_ = std::thread(&ControlServer::serve_requests, this);
  return {};
}

void ControlServer::stop() {
  // The byte makes the serving thread's poll return; the thread is joined before any descriptor
  // closes, so it never polls a closed one. stop can run twice, since every descriptor is reset to
  // -1.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ControlServer::serve_requests() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read; it ends the loop at once.
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // One request a connection: "<verb>\0<path>", answered with a word.
    std::string answer = "refused";
    if (same_user(connection)) {
      // ask_service shuts its writing side after the request, so this read ends at end of file.
      const std::string request = read_all(connection, 1 << 16);
      const std::size_t nul = request.find('\0');
      answer = "bad-request";
      for (std::size_t v = 0; nul != std::string::npos && v < std::size(kVerbs); ++v) {
        // Only the text before the NUL is compared, and it must equal the verb whole, so "pinned"
        // does not match "pin".
        if (request.compare(0, nul, kVerbs[v]) == 0) {
          answer = handler_(static_cast<ControlVerb>(v), request.substr(nul + 1));
        }
      }
    }
    write_all(connection, answer);
    ::close(connection);
  }
}

Result<std::string> ask_service(const std::string& sync_root, ControlVerb verb, const std::string& relative_path) {
  socklen_t length;
  const sockaddr_un address = socket_address(sync_root, &length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return fail("aucun service plenda-sync ne tourne pour " + sync_root);
  }
  const std::string request = std::string(kVerbs[static_cast<int>(verb)]) + '\0' + relative_path;
  // shutdown marks the end of the request for the server's read_all.
  const bool sent = write_all(fd, request) && ::shutdown(fd, SHUT_WR) == 0;
  std::string answer = sent ? read_all(fd, 4096) : std::string();
  ::close(fd);
  // An empty answer means the server closed without writing, or sending failed.
  if (answer.empty()) return fail("le service plenda-sync n'a pas répondu");
  return answer;
}

}  // namespace plenda::linux_platform
