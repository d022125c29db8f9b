#include "platform/linux/placeholder_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

namespace plenda::linux_platform {

namespace {

std::optional<std::string> get(const std::string& path, const char* name) {
  char small[512];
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

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PlaceholderAttributes> read_attributes(const std::string& path) {
  auto identity = get(path, kAttrIdentity);
  if (!identity) return std::nullopt;
  PlaceholderAttributes a;
  a.identity = std::move(*identity);
  a.in_sync = get(path, kAttrInSync) == "1";
  a.hydrated = get(path, kAttrHydrated) != "0";
  a.size = number(get(path, kAttrSize)).value_or(0);
  a.stamp = number(get(path, kAttrStamp));
  return a;
}

int write_attribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int write_attributes(const std::string& path, const PlaceholderAttributes& a, bool is_directory) {
  if (int e = write_attribute(path, kAttrIdentity, a.identity)) return e;
  if (int e = write_attribute(path, kAttrInSync, a.in_sync ? "1" : "0")) return e;
  if (is_directory) return 0;
  if (int e = write_attribute(path, kAttrHydrated, a.hydrated ? "1" : "0")) return e;
  if (int e = write_attribute(path, kAttrSize, std::to_string(a.size))) return e;
  if (a.stamp) return write_attribute(path, kAttrStamp, std::to_string(*a.stamp));
  return 0;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace plenda::linux_platform
