// Errors of Win32 calls, with the system's own texts.

#ifndef PLENDA_PLATFORM_WINDOWS_SYSTEM_ERROR_H_
#define PLENDA_PLATFORM_WINDOWS_SYSTEM_ERROR_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace plenda::windows {

// The system's text for a Win32 error code or an HRESULT, without its
// closing line break; empty when the system has none.
std::string system_message(std::uint32_t code);

// A failed Windows call in the HRESULT form, "{text} (0x8007…)", from the
// Win32 error code it left (GetLastError).
Error windows_call_error(std::uint32_t code);

}  // namespace plenda::windows

#endif  // PLENDA_PLATFORM_WINDOWS_SYSTEM_ERROR_H_
