// orvrpc health: whether a server serves, drains, or cannot be reached.
#include <string>

#include "ClientFlow.h"
#include "Commands.h"
#include "Output.h"
#include "Process.h"
#include "ServerMethods.h"
#include "Signals.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/Health.h"

namespace orvrpc {

const char kHealthUsage[] =
    "usage: orvrpc health SPEC [--timeout SECONDS] [--wait SECONDS] [-v]\n"
    "                     [--cert FILE --key FILE] [--ca FILE]\n"
    "\n"
    "Asks the server's health method (orvmarshal.health, which a server offers\n"
    "when its host registered it; orvrpc serve does) and prints what it is:\n"
    "  serving        exit 0\n"
    "  draining       exit 1: it finishes what it has and takes nothing new\n"
    "  not serving    exit 1: it answered, but not that it serves (no health\n"
    "                 method, or an error answer; the reason follows)\n"
    "  unreachable    exit 2: no connection, or no answer within --timeout\n"
    "                 (default 5); the reason follows\n"
    "A draining server takes no new connection, so a fresh check of one says\n"
    "unreachable; a client that stays connected sees draining. --wait, -v,\n"
    "--cert, --key and --ca as for call.\n";

namespace {

// The status member of a health answer, or "".
std::string StatusOf(const orvcore::JSONValue& result) {
  // The pointer form of any_cast gives null instead of throwing on another type, so a missing
  // status and a status that is a number both end up as "".
  const orvcore::JSONValue status = orvcore::serialization::GetVariantInObject(result, "status");
  const std::string* text = status ? boost::any_cast<std::string>(status.get()) : nullptr;
  return text != nullptr ? *text : std::string();
}

// Returns the exit status, so that callers can print the reason and leave in one statement.
int Unreachable(const std::string& reason) {
  PrintLine("unreachable");
  PrintProblem(reason);
  return 2;
}

}  // namespace

int RunHealth(Arguments& arguments) {
  // The "5" is the timeout in seconds when --timeout is absent. The usage text states the same
  // number, so change both together.
  ClientOptions options = TakeClientOptions(arguments, ClientOptionRules{"5", false, false});
  const std::string spec = arguments.Positionals(1, 1)[0];
  // Installed before connecting, so that Ctrl-C already counts while ConnectWaiting is still
  // trying.
  InstallStopSignals();
  IgnoreBrokenPipe();
  std::unique_ptr<Connection> connection;
  try {
    connection = ConnectWaiting(spec, ConnectionOptionsOf(options), options.wait);
  } catch (const ConnectError& error) {
    return Unreachable(error.what());
  }
  // No connection and no ConnectError means that the wait was interrupted, before any request went
  // out.
  if (!connection)
    return Interrupted("nothing was sent");
  Answer answer;
  std::int64_t id = 0;
  // Every outcome but an answer returns from inside the switch, so the code after it can rely on
  // answer being filled in.
  switch (ExchangeOnce(*connection, MakeCallObject(orvmarshal::kHealthName, orvcore::MakeArray()),
                       DeadlineAfter(options.timeout), answer, id)) {
    case WaitOutcome_kAnswer:
      break;
    case WaitOutcome_kStopped:
      return Interrupted("request " + std::to_string(id) + " cancelled");
    case WaitOutcome_kClosed:
      return Unreachable("the connection to " + spec + " ended before the answer came");
    case WaitOutcome_kTimedOut:
      return Unreachable("no answer from " + spec + " within " + SecondsText(*options.timeout) +
                         " s");
  }
  if (answer.mKind == Answer::Kind_kError) {
    // A lost connection can also show up as an error answer. It gets the same text and exit status
    // as WaitOutcome_kClosed, so a script sees one result for both.
    if (answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated)
      return Unreachable("the connection to " + spec + " ended before the answer came");
    PrintLine("not serving");
    // The server was reached in both cases, hence exit 1 and not 2; only the reason differs.
    PrintProblem(answer.mCode == orvmarshal::ErrorCode_kUnknownRequest
                     ? spec + " offers no health method (" + orvmarshal::kHealthName + ")"
                     : spec + " answered error " + std::to_string(answer.mCode) + ": " +
                           Narrow(answer.mMessage));
    return 1;
  }
  const std::string status = StatusOf(answer.mValue);
  // Only these two words are printed as they came. A status such as "starting" prints "not
  // serving" with the reason "SPEC says it is starting", and a missing one reads "nothing known".
  if (status == "serving" || status == "draining") {
    PrintLine(status);
    return status == "serving" ? 0 : 1;
  }
  PrintLine("not serving");
  PrintProblem(spec + " says it is " + (status.empty() ? std::string("nothing known") : status));
  return 1;
}

}  // namespace orvrpc
