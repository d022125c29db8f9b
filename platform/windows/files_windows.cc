/*
 * Reads and replaces whole files through the wide-character Windows API and turns the thread's
 * last error into an Error carrying the system's text. read_whole_file sizes its buffer from the
 * file size and reads until the system reports end of file. write_file_atomically writes a
 * temporary file beside the target, flushes it and moves it over the target, deleting the
 * temporary on any failure.
 */
#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace plenda {

namespace {

// Closes a handle when it goes out of scope; a failed close is ignored.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Loops because WriteFile may write fewer bytes than asked; each call asks for at most 0x7FFFFFFF
// bytes.
bool write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 0x7FFFFFFF));
    DWORD wrote = 0;
    if (!WriteFile(file, content.data(), want, &wrote, nullptr)) return false;
    content.remove_prefix(wrote);
  }
  return true;
}

}  // namespace

Error os_error(int code) { return Error::os(code, windows::system_message(static_cast<std::uint32_t>(code))); }

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

Result<std::string> read_whole_file(const std::string& path) {
  // Others may read, write or delete the file meanwhile.
  HandleCloser file{CreateFileW(windows::to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return fail(last_os_error());
  LARGE_INTEGER size{};
  std::string content;
  // One byte more than the size, so for a file that did not grow, the end-of-file read returns 0
  // without a doubling: a 10-byte file gets an 11-byte buffer, a read of 10, then a read of 0.
  // When the size is unknown or zero, 65536 bytes are tried first.
  content.resize(GetFileSizeEx(file.handle, &size) && size.QuadPart > 0
                     ? static_cast<std::size_t>(size.QuadPart) + 1
                     : 65536);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer doubles, which covers files that grew or whose size was unknown.
    if (filled == content.size()) content.resize(content.size() * 2);
    // ReadFile takes at most 4 GiB less one byte at a time.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 0x7FFFFFFF));
    DWORD got = 0;
    if (!ReadFile(file.handle, content.data() + filled, want, &got, nullptr)) return fail(last_os_error());
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  return content;
}

// Windows has no Unix modes; `mode` is ignored and the file inherits the
// folder's access rights.
Result<void> write_file_atomically(const std::string& path, std::string_view content, unsigned) {
  const std::wstring target = windows::to_wide(path);
  // The process id keeps two processes writing the same target from sharing one temporary.
  const std::wstring temporary = target + L".tmp" + std::to_wstring(GetCurrentProcessId());
  const HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_os_error());
  const bool written = write_all(file, content) && FlushFileBuffers(file);
  // Captured before CloseHandle, which may change the last error.
  Error error = last_os_error();
  CloseHandle(file);
  if (!written || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // If writing succeeded, the failure was the move, so the move's error replaces the earlier
    // one.
    if (written) error = last_os_error();
    DeleteFileW(temporary.c_str());
    return fail(std::move(error));
  }
  return {};
}

}  // namespace plenda
