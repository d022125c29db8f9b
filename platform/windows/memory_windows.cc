#include "platform/memory.h"

namespace plenda {

// Windows gives large pages only to memory allocated for them up front
// (VirtualAlloc with MEM_LARGE_PAGE, which needs a privilege users lack);
// an existing buffer cannot be advised, so there is nothing to do.
void advise_large_buffer(void*, std::size_t) {}

}  // namespace plenda
