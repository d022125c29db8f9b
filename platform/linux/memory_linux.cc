/*
 * Asks the kernel for huge pages on buffers of at least 4 MiB, over the page-aligned span inside
 * them.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace plenda {

void advise_large_buffer(void* data, std::size_t size) {
  constexpr std::size_t kLargePage = 2u << 20;
  if (size < 2 * kLargePage) return;
  // Only whole pages inside the buffer may be advised.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down: with 4096-byte pages, data at 0x1001 gives begin
  // 0x2000.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace plenda
