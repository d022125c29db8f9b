/*
 * Stores a placeholder's state as one extended attribute holding "key=value;" pairs that end with
 * "identity=...", and reads it back. with_offline_changes compares the stored state with the
 * file's stat to account for changes made on disk, and mtime_ns gives the stamp both use.
 */
#include "platform/linux/placeholder_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

namespace plenda::linux_platform {

namespace {

std::optional<std::string> get(const std::string& path, const char* name) {
  char small[512];
  // Most records fit in 512 bytes; otherwise the size is asked for, then the value read. If the
  // attribute grows between those two calls, the second read fails and no value is returned.
  ssize_t n = ::getxattr(path.c_str(), name, small, sizeof small);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  if (errno != ERANGE) return std::nullopt;
  n = ::getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(n), '\0');
  n = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number; empty text or trailing characters give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string encode_attributes(const PlaceholderAttributes& a, bool is_directory) {
  std::string out = a.in_sync ? "in_sync=1;" : "in_sync=0;";
  if (!is_directory) {
    out += a.hydrated ? "hydrated=1;" : "hydrated=0;";
    // Size is kept only for a file that is not hydrated, and directories keep only in_sync and
    // identity.
    if (!a.hydrated) out += "size=" + std::to_string(a.size) + ";";
    if (a.stamp) out += "stamp=" + std::to_string(*a.stamp) + ";";
    if (a.pinned) out += "pinned=1;";
  }
  // identity comes last and is written as it is, so it may contain ';' or '='.
  return out + "identity=" + a.identity;
}

std::optional<PlaceholderAttributes> decode_attributes(std::string_view record) {
  PlaceholderAttributes a;
  for (;;) {
    // Everything after "identity=" is the identity: "in_sync=1;size=10;identity=a;b" gives size 10
    // and identity "a;b". A record without it runs out of ';' and fails.
    if (record.rfind("identity=", 0) == 0) {
      a.identity = std::string(record.substr(9));
      return a;
    }
    const std::size_t end = record.find(';');
    const std::size_t equals = record.find('=');
    // An '=' past the end, npos included, means the pair has none.
    if (end == std::string_view::npos || equals > end) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1, end - equals - 1);
    if (key == "in_sync") {
      a.in_sync = value == "1";
    } else if (key == "hydrated") {
      // Any value but "0" reads as hydrated, while in_sync and pinned need "1".
      a.hydrated = value != "0";
    } else if (key == "size") {
      a.size = number(value).value_or(0);
    } else if (key == "stamp") {
      a.stamp = number(value);
    } else if (key == "pinned") {
      a.pinned = value == "1";
    }
    // Unknown keys are skipped.
    record.remove_prefix(end + 1);
  }
}

std::optional<PlaceholderAttributes> read_attributes(const std::string& path) {
  auto record = get(path, kAttrPlaceholder);
  if (!record) return std::nullopt;
  return decode_attributes(*record);
}

PlaceholderAttributes with_offline_changes(PlaceholderAttributes a, const struct stat& st) {
  const bool moved = a.stamp && *a.stamp != mtime_ns(st);
  // A file stored as not hydrated that now has bytes on disk was written to, so it counts as
  // hydrated and out of sync. If only its mtime moved, the stamp follows it; a hydrated file in
  // sync whose mtime moved goes out of sync.
  if (!a.hydrated && st.st_size != 0) {
    a.hydrated = true;
    a.in_sync = false;
  } else if (!a.hydrated && moved) {
    a.stamp = mtime_ns(st);
  } else if (a.hydrated && a.in_sync && moved) {
    a.in_sync = false;
  }
  return a;
}

int write_attributes(const std::string& path, const PlaceholderAttributes& a, bool is_directory) {
  const std::string record = encode_attributes(a, is_directory);
  // 0 on success, otherwise the errno.
  return ::setxattr(path.c_str(), kAttrPlaceholder, record.data(), record.size(), 0) == 0 ? 0 : errno;
}

int write_attributes(int fd, const PlaceholderAttributes& a, bool is_directory) {
  const std::string record = encode_attributes(a, is_directory);
  return ::fsetxattr(fd, kAttrPlaceholder, record.data(), record.size(), 0) == 0 ? 0 : errno;
}

std::int64_t mtime_ns(const struct stat& st) {
  // 1 s and 500000000 ns give 1500000000.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A path naming the file open on `fd`, for calls that take a path.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace plenda::linux_platform
