// orvrpc list: the methods and pushes a server declares in its method list.
#include <algorithm>
#include <cstdio>

#include "ClientFlow.h"
#include "Commands.h"
#include "Output.h"
#include "Process.h"
#include "ServerMethods.h"
#include "Signals.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/MethodList.h"

namespace orvrpc {

const char kListUsage[] =
    "usage: orvrpc list SPEC [--timeout SECONDS] [--pretty] [-v] [--log]\n"
    "\n"
    "Asks the server for its method list (the reserved method\n"
    "\"orvmarshal.methods\", which a server answers once its host registered the\n"
    "library's method list handler; `orvrpc serve` does) and prints it as JSON,\n"
    "[{\"kind\":..,\"name\":..,\"params\":N},...], or with --pretty as a table.\n"
    "kind is \"request\" (use orvrpc call), \"xid\" (orvrpc stream),\n"
    "\"notification\" (orvrpc notify) or \"push\" (orvrpc watch). Exit 1 when the\n"
    "server has no method list or gives no answer within --timeout (default\n"
    "30), 130 on Ctrl-C. -v, --cert, --key and --ca as for call.\n";

namespace {

void PrintTable(const MethodList& list) {
  std::size_t width = 4;
  for (const ListedMethod& method : list)
    width = std::max(width, method.mName.size());
  // Only the first two columns go through this buffer, and snprintf cuts a kind too long for it
  // instead of overrunning. The name is appended as a std::string, so its length is not limited
  // here.
  char line[64];
  std::snprintf(line, sizeof line, "%-12s %6s  ", "KIND", "PARAMS");
  PrintLine(line + std::string("NAME"));
  for (const ListedMethod& method : list) {
    // A request with 2 parameters gives "request" padded to 12 columns, then the 2 right-aligned
    // in 6, in line with the header. The cast matches %lld whatever integer type the count has.
    std::snprintf(line, sizeof line, "%-12s %6lld  ", method.mKind.c_str(),
                  static_cast<long long>(method.mParameterCount));
    PrintLine(line + method.mName);
  }
}

}  // namespace

int RunList(Arguments& arguments) {
  ClientOptions options = TakeClientOptions(arguments, ClientOptionRules{"30", false, false});
  std::string spec = arguments.Positionals(1, 1)[0];
  InstallStopSignals();
  IgnoreBrokenPipe();
  // A failure to connect is not caught here: unlike in RunHealth, the exception leaves for the
  // caller.
  Connection connection(spec, kClientName, ConnectionOptionsOf(options));
  Answer answer;
  std::int64_t id = 0;
  // Only an answer goes on past the switch. A lost connection exits with 2, while a timeout exits
  // with 1, as the usage text promises.
  switch (ExchangeOnce(connection,
                       MakeCallObject(orvmarshal::kMethodListName, orvcore::MakeArray()),
                       DeadlineAfter(options.timeout), answer, id)) {
    case WaitOutcome_kAnswer:
      break;
    case WaitOutcome_kStopped:
      return Interrupted("request " + std::to_string(id) + " cancelled");
    case WaitOutcome_kClosed:
      PrintProblem("the connection to " + spec + " ended before the answer came");
      return 2;
    case WaitOutcome_kTimedOut:
      PrintProblem("no method list from " + spec + " within " + SecondsText(*options.timeout) +
                   " s; the request was cancelled");
      return 1;
  }
  if (answer.mKind == Answer::Kind_kError) {
    // Told apart from other errors because it means that the server works but its host registered
    // no list. Any other error is printed like the answer of a call, and StatusOfAnswer picks the
    // exit status.
    if (answer.mCode == orvmarshal::ErrorCode_kUnknownRequest) {
      PrintProblem(spec + " has no method list (it does not answer " +
                   orvmarshal::kMethodListName + ")");
      return 1;
    }
    PrintAnswer(answer, options.pretty);
    return StatusOfAnswer(answer, spec);
  }
  // Checks the shape before anything is printed, in both output forms. The JSON form then prints
  // the server's own value and not the parsed list, so members that ReadMethodList does not keep
  // would still show.
  std::optional<MethodList> list = ReadMethodList(answer.mValue);
  if (!list) {
    PrintProblem(spec + " answered " + orvmarshal::kMethodListName + " with no method list: " +
                 FormatJSON(answer.mValue, false));
    return 1;
  }
  if (options.pretty)
    PrintTable(*list);
  else
    PrintLine(FormatJSON(answer.mValue, false));
  return 0;
}

}  // namespace orvrpc
