/*
 * Gives callers the version text and number fixed at compile time.
 */
#include "orvmarshal/Version.h"

namespace orvmarshal {

const char* GetVersionString() { return ORVMARSHAL_VERSION_STRING; }

int GetVersionNumber() { return ORVMARSHAL_VERSION; }

}  // namespace orvmarshal
