// HRESULTs in the Windows form for errno values.

#ifndef PLENDA_PLATFORM_LINUX_HRESULT_LINUX_H_
#define PLENDA_PLATFORM_LINUX_HRESULT_LINUX_H_

#include <string>

#include "platform/cloud_files.h"

namespace plenda::linux_platform {

// An errno as an HRESULT: its Win32 code in 0x8007xxxx where one exists,
// otherwise the errno itself with the customer bit set (0xA000xxxx), so
// that no failure is ever lost or mistaken for another.
HRESULT hresult_from_errno(int error);

// The system's text for an HRESULT made above; empty for any other.
std::string hresult_text(HRESULT hr);

}  // namespace plenda::linux_platform

#endif  // PLENDA_PLATFORM_LINUX_HRESULT_LINUX_H_
