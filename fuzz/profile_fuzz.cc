// The profile decoder on arbitrary bytes: it never crashes, and a profile
// that decodes decodes the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = plenda::decode_profile(bytes);
  auto second = plenda::decode_profile(bytes);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && (first->instance_url != second->instance_url || first->token != second->token ||
                first->display_name != second->display_name)) {
    std::abort();
  }
  if (!first && first.error().message().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
