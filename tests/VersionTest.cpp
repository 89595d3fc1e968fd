/*
 * Checks that the version reported at run time, as text and as a number, equals the header's
 * macros and is built from major, minor and patch.
 */
#include "orvmarshal/Version.h"

#include <string>

#include <gtest/gtest.h>

namespace orvmarshal {
namespace {

TEST(Version, TheLoadedLibraryReportsTheVersionItWasCompiledAs) {
  EXPECT_STREQ(ORVMARSHAL_VERSION_STRING, GetVersionString());
  EXPECT_EQ(ORVMARSHAL_VERSION, GetVersionNumber());
  EXPECT_EQ(std::to_string(ORVMARSHAL_VERSION_MAJOR) + "." +
                std::to_string(ORVMARSHAL_VERSION_MINOR) + "." +
                std::to_string(ORVMARSHAL_VERSION_PATCH),
            GetVersionString());
  // Two decimal digits each for minor and patch: 1.2.3 would give 10203.
  EXPECT_EQ(ORVMARSHAL_VERSION_MAJOR * 10000 + ORVMARSHAL_VERSION_MINOR * 100 +
                ORVMARSHAL_VERSION_PATCH,
            GetVersionNumber());
}

}  // namespace
}  // namespace orvmarshal
