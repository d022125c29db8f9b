// The registry store's reader: any text is read or refused with a message;
// what it reads, written back and read again, is the same hive.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/registry_file.h"

namespace {

bool same(const plenda::linux_platform::RegNode& a, const plenda::linux_platform::RegNode& b) {
  if (a.values != b.values || a.children.size() != b.children.size()) return false;
  for (const auto& [key, child] : a.children) {
    auto it = b.children.find(key);
    if (it == b.children.end() || !same(child, it->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto hive = plenda::linux_platform::parse_hive(text, "HKEY_CURRENT_USER", "fuzz.reg");
  if (!hive) return 0;
  const std::string written = plenda::linux_platform::format_hive(*hive, "HKEY_CURRENT_USER");
  auto again = plenda::linux_platform::parse_hive(written, "HKEY_CURRENT_USER", "fuzz.reg");
  if (!again || !same(*hive, *again)) std::abort();
  return 0;
}
