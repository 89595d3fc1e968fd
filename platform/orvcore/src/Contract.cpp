// Reporting broken contracts.
#include "orvcore/Contract.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace orvcore {
namespace debug {

bool BreakAfterContractDialog(const char* expression, const char* file, const char* function,
                              long line) {
  std::fprintf(stderr, "Contract violation: %s, file %s, function %s, line %ld\n",
               expression != nullptr ? expression : "", file != nullptr ? file : "",
               function != nullptr ? function : "", line);
  return false;
}

bool IsDebuggerAttached() {
  // A tracer of this process shows as a non-zero "TracerPid:" in its status.
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string field = "TracerPid:";
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0) {
      return std::strtol(line.c_str() + field.size(), nullptr, 10) != 0;
    }
  }
  return false;
}

}  // namespace debug
}  // namespace orvcore
