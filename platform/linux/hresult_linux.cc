#include "platform/linux/hresult_linux.h"

#include <cerrno>
#include <cstring>

namespace plenda::linux_platform {

namespace {

struct Mapping {
  int error;
  std::uint32_t win32;
};

// The first row for a Win32 code is the errno its text comes from.
constexpr Mapping kMappings[] = {
    {ENOENT, 2},        // ERROR_FILE_NOT_FOUND
    {EACCES, 5},        // ERROR_ACCESS_DENIED
    {EPERM, 5},
    {EBADF, 6},         // ERROR_INVALID_HANDLE
    {ENOMEM, 8},        // ERROR_NOT_ENOUGH_MEMORY
    {EROFS, 19},        // ERROR_WRITE_PROTECT
    {ENOTSUP, 50},      // ERROR_NOT_SUPPORTED
    {EINVAL, 87},       // ERROR_INVALID_PARAMETER
    {ENOSPC, 112},      // ERROR_DISK_FULL
    {ENOTEMPTY, 145},   // ERROR_DIR_NOT_EMPTY
    {EBUSY, 170},       // ERROR_BUSY
    {EEXIST, 183},      // ERROR_ALREADY_EXISTS
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {ENOTDIR, 267},     // ERROR_DIRECTORY
    {ECANCELED, 995},   // ERROR_OPERATION_ABORTED
    {EIO, 1117},        // ERROR_IO_DEVICE
    {ENODATA, 1168},    // ERROR_NOT_FOUND
    {ESTALE, 377},      // ERROR_CLOUD_FILE_NOT_IN_SYNC: changed since it was read
};

constexpr std::uint32_t kCustomerBit = 0xA0000000u;

// Codes of the sync root's own, which no errno stands for.
struct OwnText {
  std::uint32_t win32;
  const char* text;
};
constexpr OwnText kOwnTexts[] = {
    {377, "Le fichier a changé pendant son envoi ; il repartira à sa prochaine fermeture."},
    {378, "La racine de synchronisation cloud est déjà connectée par un autre service."},
};

std::string errno_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

HRESULT hresult_from_errno(int error) {
  for (const Mapping& m : kMappings) {
    if (m.error == error) return HRESULT_FROM_WIN32(m.win32);
  }
  return static_cast<HRESULT>(kCustomerBit | static_cast<std::uint32_t>(error));
}

std::string hresult_text(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    for (const OwnText& own : kOwnTexts) {
      if (own.win32 == (code & 0xFFFFu)) return own.text;
    }
    for (const Mapping& m : kMappings) {
      if (m.win32 == (code & 0xFFFFu)) return errno_text(m.error);
    }
    return {};
  }
  if ((code & 0xFFFF0000u) == kCustomerBit) return errno_text(static_cast<int>(code & 0xFFFFu));
  return {};
}

}  // namespace plenda::linux_platform
