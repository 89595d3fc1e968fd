// Thread and process IDs from the operating system.
#pragma once

namespace orvcore {
namespace threads {

unsigned long GetCurrentThreadID();
unsigned long GetCurrentProcessID();

}  // namespace threads
}  // namespace orvcore
