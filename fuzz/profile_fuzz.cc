// The profile decoder on arbitrary bytes: never crashes, and a decoded
// profile's fields are the text it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto profile = plenda::decode_profile(bytes);
  if (profile && bytes.find(profile->display_name) == std::string_view::npos && profile->display_name.find('\\') ==
      std::string::npos && bytes.find("\\u") == std::string_view::npos) {
    std::abort();  // a name without escapes must stand in the input as it is
  }
  return 0;
}
