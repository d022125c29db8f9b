#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "base/console.h"
#include "base/console_stream.h"
#include "base/utf8.h"

namespace plenda {

namespace {

// The console window of `stream`, or null when the stream goes to a file or
// a pipe.
HANDLE console_of(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

}  // namespace

void console_init() {
  // The C runtime's text mode would turn every "\n" into "\r\n"; lines end
  // in a line feed alone, in a console and in serve.log alike.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void write_console(std::FILE* stream, std::string_view text) {
  // A console shows UTF-16 through WriteConsoleW whatever its code page, so
  // « », — and → read right; a file or pipe gets the UTF-8 bytes unchanged.
  if (HANDLE console = console_of(stream)) {
    static std::mutex order;  // one line at a time, as fwrite gives elsewhere
    const std::u16string wide = utf8_to_utf16(text);
    std::lock_guard lock(order);
    std::fflush(stream);
    DWORD written = 0;
    WriteConsoleW(console, reinterpret_cast<const wchar_t*>(wide.data()), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace plenda
