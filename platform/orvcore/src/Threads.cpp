// Thread and process IDs.
#include "orvcore/Threads.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace orvcore {
namespace threads {

// Asked of the kernel every time: a cached value would be wrong in a child
// made by fork.
unsigned long GetCurrentThreadID() {
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

unsigned long GetCurrentProcessID() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace threads
}  // namespace orvcore
