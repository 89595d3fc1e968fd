// FUZZ_CHECK — what a fuzz target asserts about one input. A broken check
// prints the condition and the reason and aborts, which the fuzzer records as
// a crash (with the input) and the replay driver as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, reason)                                                  \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__,        \
                   #condition, reason);                                                \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
