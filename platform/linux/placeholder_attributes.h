// Placeholder state kept in extended attributes of the stored file, so that
// it stays with the file and no table of paths exists anywhere.

#ifndef PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_
#define PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenda::linux_platform {

inline constexpr const char* kAttrPrefix = "user.plenda.";
inline constexpr const char* kAttrIdentity = "user.plenda.identity";
inline constexpr const char* kAttrInSync = "user.plenda.in_sync";    // "1" or "0"
inline constexpr const char* kAttrHydrated = "user.plenda.hydrated";  // "1" or "0" (files)
inline constexpr const char* kAttrSize = "user.plenda.size";          // logical size (files)
// The stored file's modification time (ns) when the service last knew its
// content; a different time means it was changed behind the service's back.
inline constexpr const char* kAttrStamp = "user.plenda.stamp";
inline constexpr const char* kAttrSyncRoot = "user.plenda.sync_root";  // on the sync-root folder
// Served by the mounted filesystem, never stored: the file's change count
// (its USN). Writing "1@<usn>" to the in-sync attribute marks the file in
// sync only if its change count is still <usn>.
inline constexpr const char* kAttrUsn = "user.plenda.usn";

struct PlaceholderAttributes {
  std::string identity;
  bool in_sync = false;
  bool hydrated = true;
  std::int64_t size = 0;
  std::optional<std::int64_t> stamp;
};

// Reads and writes through a path, so that any descriptor kind works
// (O_PATH descriptors through /proc/self/fd/N). Nothing when the file is not
// a placeholder (it has no identity attribute).
std::optional<PlaceholderAttributes> read_attributes(const std::string& path);
// Writes every attribute; errno on failure.
int write_attributes(const std::string& path, const PlaceholderAttributes& attributes, bool is_directory);
int write_attribute(const std::string& path, const char* name, const std::string& value);

// The modification time of a stat result in nanoseconds.
std::int64_t mtime_ns(const struct stat& st);

// "/proc/self/fd/N": a path to whatever the descriptor refers to.
std::string fd_path(int fd);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_
