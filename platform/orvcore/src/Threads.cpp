// Thread and process IDs.
#include "orvcore/Threads.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace orvcore {
namespace threads {

unsigned long GetCurrentThreadID() {
  thread_local const unsigned long tId = static_cast<unsigned long>(::syscall(SYS_gettid));
  return tId;
}

unsigned long GetCurrentProcessID() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace threads
}  // namespace orvcore
