// Placeholder state kept in extended attributes of the stored file, so that
// it stays with the file and no table of paths exists anywhere.

#ifndef PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_
#define PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plenda::linux_platform {

// One attribute holds a placeholder's whole state, readable with getfattr:
//   in_sync=1;hydrated=0;size=48213;stamp=1797381131873916701;identity=d:doc_7f3a
// (directories: in_sync and identity only; hydrated files: no size, the
// stored file's own is the true one; "pinned=1;" on files kept on this
// device). One attribute, not five: one read and one write per change of
// state, and a short record (up to 64 bytes with ext4's 256-byte inodes)
// stays inside the file's inode. The identity comes last, as it may hold
// any byte.
inline constexpr const char* kAttrPlaceholder = "user.plenda";
inline constexpr const char* kAttrPrefix = "user.plenda";
inline constexpr const char* kAttrSyncRoot = "user.plenda.sync_root";  // on the sync-root folder

struct PlaceholderAttributes {
  std::string identity;
  bool in_sync = false;
  bool hydrated = true;
  std::int64_t size = 0;
  std::optional<std::int64_t> stamp;
  bool pinned = false;  // kept on this device: never freed

  bool operator==(const PlaceholderAttributes&) const = default;
};

std::string encode_attributes(const PlaceholderAttributes& attributes, bool is_directory);
std::optional<PlaceholderAttributes> decode_attributes(std::string_view record);

// Reads and writes through a path, so that any descriptor kind works
// (O_PATH descriptors through /proc/self/fd/N). Nothing when the file is not
// a placeholder.
std::optional<PlaceholderAttributes> read_attributes(const std::string& path);
// errno on failure.
int write_attributes(const std::string& path, const PlaceholderAttributes& attributes, bool is_directory);
// The same through a descriptor opened for reading or writing (not O_PATH).
int write_attributes(int fd, const PlaceholderAttributes& attributes, bool is_directory);

// The modification time of a stat result in nanoseconds.
std::int64_t mtime_ns(const struct stat& st);

// The state of a file placeholder once what was done to its stored file `st`
// while no service was connected is taken in: content written there is the
// user's (hydrated, not in sync); a dehydrated file still empty holds none
// whatever its times say, and its stamp follows them.
PlaceholderAttributes with_offline_changes(PlaceholderAttributes attributes, const struct stat& st);

// "/proc/self/fd/N": a path to whatever the descriptor refers to.
std::string fd_path(int fd);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_PLACEHOLDER_ATTRIBUTES_H_
