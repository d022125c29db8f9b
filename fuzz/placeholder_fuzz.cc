// The placeholder state record in user.plenda, which any process may change
// while no service runs: any bytes are read or refused; what is read,
// written back and read again, is the same state, for a file and for a
// directory (less what each leaves out).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/placeholder_attributes.h"

namespace {

using plenda::linux_platform::PlaceholderAttributes;

bool same(const PlaceholderAttributes& a, const PlaceholderAttributes& b) {
  return a.identity == b.identity && a.in_sync == b.in_sync && a.hydrated == b.hydrated && a.size == b.size &&
         a.stamp == b.stamp && a.pinned == b.pinned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  const auto state = plenda::linux_platform::decode_attributes(record);
  if (!state) return 0;
  // A file keeps it all, but for a hydrated file's size, which its stored
  // bytes give.
  const auto file = plenda::linux_platform::decode_attributes(plenda::linux_platform::encode_attributes(*state, false));
  PlaceholderAttributes expected = *state;
  if (expected.hydrated) expected.size = 0;
  if (!file || !same(*file, expected)) std::abort();

  // A directory keeps its identity and in-sync state only.
  const auto directory =
      plenda::linux_platform::decode_attributes(plenda::linux_platform::encode_attributes(*state, true));
  PlaceholderAttributes kept;
  kept.identity = state->identity;
  kept.in_sync = state->in_sync;
  if (!directory || !same(*directory, kept)) std::abort();
  return 0;
}
