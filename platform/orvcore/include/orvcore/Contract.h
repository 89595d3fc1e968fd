// The reporting half of the contract service.
#pragma once

namespace orvcore {
namespace debug {

// Writes the broken expression, file, function and line to stderr; returns
// false (there is no dialog on this platform).
bool BreakAfterContractDialog(const char* expression, const char* file, const char* function,
                              long line);
// True when a debugger (a tracer) is attached to this process.
bool IsDebuggerAttached();

}  // namespace debug
}  // namespace orvcore
