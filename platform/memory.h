// Hints about how the program uses its memory.

#ifndef PLENDA_PLATFORM_MEMORY_H_
#define PLENDA_PLATFORM_MEMORY_H_

#include <cstddef>

namespace plenda {

// Tells the system that [data, data + size) is one large buffer about to be
// filled front to back, so it can back it with large pages: a document of a
// gigabyte then costs hundreds of page faults instead of a quarter million.
void advise_large_buffer(void* data, std::size_t size);

}  // namespace plenda

#endif  // PLENDA_PLATFORM_MEMORY_H_
