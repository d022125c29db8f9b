// Whole-file reads and writes.

#ifndef PLENDA_PLATFORM_FILES_H_
#define PLENDA_PLATFORM_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plenda {

// Reads the whole file at `path`. The error is the operating system's,
// "{text} (os error {code})".
Result<std::string> read_whole_file(const std::string& path);

// The whole content of an open file (a descriptor here, a HANDLE on
// Windows), read from its start whatever its position.
Result<std::string> read_open_file(std::intptr_t handle);

// Writes `content` to a new file beside `path` with `mode`, then renames it
// over `path`: readers see the old content or the new, never a part.
Result<void> write_file_atomically(const std::string& path, std::string_view content, unsigned mode);

// The operating system's error for `code`, and for the calling thread's
// last failed call.
Error os_error(int code);
Error last_os_error();

}  // namespace plenda

#endif  // PLENDA_PLATFORM_FILES_H_
