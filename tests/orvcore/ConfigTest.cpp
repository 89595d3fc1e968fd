/*
 * Tests the process-wide application name and the two ways a broken contract is reported: as a
 * ContractError carrying the message, or as text on stderr. SetThrowErrorRaises picks between them
 * for ThrowError, while the dialog function writes its report and returns false. The name and the
 * switch outlive the step that sets them, so the order of steps inside a test matters.
 */
#include "orvcore/Config.h"

#include <string>

#include <gtest/gtest.h>

#include "orvcore/Contract.h"

namespace orvcore {
namespace {

const char kContractMessage[] =
    "$$$/orvcore/utility/Error/Contract/InputContractViolation=An input contract violation has "
    "occurred!";

void RaiseContract() {
  config::ThrowError(config::ErrorLevel_kContract, kContractMessage, 105, 25, true);
}

TEST(ApplicationName, IsTheExecutablesBaseNameUntilReplaced) {
  EXPECT_EQ(u"ConfigTest", config::GetApplicationName());
  config::SetApplicationName(u"host \u00E9");
  EXPECT_EQ(u"host \u00E9", config::GetApplicationName());
}

TEST(ThrowError, RaisesAContractErrorWithTheTextAfterTheKey) {
  try {
    RaiseContract();
    FAIL() << "no exception";
  } catch (const ContractError& error) {
    EXPECT_STREQ("An input contract violation has occurred!", error.what());
  }
  // A plain text without a key is kept whole; values fill ^1 to ^4.
  try {
    // Both ^1 are filled with x. The value put in for ^2 is itself the text ^2 and stays so, since
    // it is not expanded again.
    config::ThrowError(config::ErrorLevel_kError, "bad ^1 of ^2 (^1)", 1, 2, false,
                       config::ReplacementValue("x"), config::ReplacementValue("^2"));
    FAIL() << "no exception";
  } catch (const ContractError& error) {
    EXPECT_STREQ("bad x of ^2 (x)", error.what());
  }
  EXPECT_THROW(config::ThrowError(config::ErrorLevel_kError, nullptr, 0, 0, false), ContractError);
}

TEST(ThrowError, ReturnsAndReportsOnStderrWhenRaisingIsOff) {
  config::SetThrowErrorRaises(false);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(RaiseContract());
  const std::string written = testing::internal::GetCapturedStderr();
  // Raising is switched back on before the checks, since later calls in this process would
  // otherwise get no exception.
  config::SetThrowErrorRaises(true);
  EXPECT_NE(std::string::npos, written.find("An input contract violation has occurred!"));
  EXPECT_THROW(RaiseContract(), ContractError);
}

TEST(ContractDialog, ReportsTheBrokenContractAndReturnsFalse) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(debug::BreakAfterContractDialog("!mAnswered", "Responder.cpp", "SendResult", 42));
  const std::string written = testing::internal::GetCapturedStderr();
  for (const char* part : {"!mAnswered", "Responder.cpp", "SendResult", "42"}) {
    EXPECT_NE(std::string::npos, written.find(part)) << part << " in " << written;
  }
  // Null texts must be accepted too, with the same result.
  EXPECT_FALSE(debug::BreakAfterContractDialog(nullptr, nullptr, nullptr, 0));
  // Tests do not run under a debugger.
  EXPECT_FALSE(debug::IsDebuggerAttached());
}

}  // namespace
}  // namespace orvcore
