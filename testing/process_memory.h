// How much memory another process holds, and has held at most.

#ifndef PLENDA_TESTING_PROCESS_MEMORY_H_
#define PLENDA_TESTING_PROCESS_MEMORY_H_

#include <sys/types.h>

namespace plenda::testing_support {

// The resident set of a running process, now and at its peak, in MiB; -1
// when unknown.
long rss_mib(pid_t pid);
long peak_rss_mib(pid_t pid);

}  // namespace plenda::testing_support

#endif  // PLENDA_TESTING_PROCESS_MEMORY_H_
