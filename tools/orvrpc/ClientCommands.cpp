// orvrpc call, notify and stream: one message sent on one client session.
#include <chrono>
#include <cstdio>

#include "ClientFlow.h"
#include "Commands.h"
#include "Input.h"
#include "Output.h"
#include "Process.h"
#include "ServerMethods.h"
#include "Signals.h"
#include "TlsOptions.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvrpc {

// ORVRPC_TLS_OPTIONS_USAGE is joined to its neighbours as adjacent string literals, so it must
// expand to a literal.
const char kCallUsage[] =
    "usage: orvrpc call SPEC METHOD [PARAMS] [--timeout SECONDS] [--wait SECONDS]\n"
    "                   [--deadline SECONDS]\n"
    "                   [--pretty] [-v] [--no-check] [--log] [--cert FILE --key FILE]\n"
    "                   [--ca FILE]\n"
    "\n"
    "Sends one \"id\" request and prints its answer: the result as JSON (exit 0),\n"
    "or {\"error\":{\"code\":..,\"message\":..}} for an error answer (exit 1).\n"
    "Without an answer within --timeout (default 30) the request is cancelled\n"
    "(exit 1); a connection that ends first gives -10001 and exit 2; Ctrl-C\n"
    "cancels it (exit 130).\n"
    "\n"
    "PARAMS            a JSON array (default []), '-' to read it from stdin, or\n"
    "                  @FILE to read it from FILE; --params PARAMS says the same\n"
    "--wait SECONDS    wait up to SECONDS for the server to take a connection\n"
    "                  (one that is starting, restarting or draining), trying\n"
    "                  again every 10-250 ms; without it, a server that is not\n"
    "                  there is a connection error (exit 2) at once\n"
    "--no-check        do not ask the server's method list first (by default a\n"
    "                  server that has one is asked, and a method it does not\n"
    "                  list or a wrong number of parameters is warned about on\n"
    "                  stderr before the request is sent anyway; a method it\n"
    "                  lists as \"xid\" only is not called: use orvrpc stream)\n"
    "--deadline S      tell a server that reads deadlines that the answer is of\n"
    "                  no use after S seconds: it does not start the request\n"
    "                  later (-10004) and its handler can see the time left\n"
    "-v, --verbose     print every message sent (->) and received (<-) on stderr\n"
    "--log             write the traffic log (brennic.rpc.*.log in $TMPDIR)\n"
    ORVRPC_TLS_OPTIONS_USAGE
    "\n"
    "The library's error messages quote the original request; the NUL that ended\n"
    "it on the wire is left out, in the JSON output as everywhere else.\n";

const char kNotifyUsage[] =
    "usage: orvrpc notify SPEC METHOD [PARAMS] [--timeout SECONDS] [-v] [--no-check]\n"
    "                     [--log]\n"
    "\n"
    "Sends one notification (no answer comes). To know that the server took it,\n"
    "orvrpc then sends an \"id\" request for the method \"orvrpc.sync\" on the same\n"
    "session, which any server answers after the notification (with -10002\n"
    "unless it knows the method), and exits 0 on that answer; 1 when none came\n"
    "within --timeout (default 30), 130 on Ctrl-C. PARAMS, --params, --wait,\n"
    "--no-check, -v, --cert, --key and --ca as for call.\n";

const char kStreamUsage[] =
    "usage: orvrpc stream SPEC METHOD [PARAMS] [--count N] [--timeout SECONDS]\n"
    "                     [--deadline SECONDS] [--pretty] [-v] [--no-check] [--log]\n"
    "\n"
    "Sends one \"xid\" request and prints each answer as it arrives, one JSON per\n"
    "line. It ends:\n"
    "  when the server ends the stream (a server with the extension): exit 0, or\n"
    "    1 when an answer was an error\n"
    "  after N answers (--count): completed; exit 0, or 1 when one was an error\n"
    "  when no answer came for --timeout seconds (default 10; 0: wait forever):\n"
    "    cancelled; exit 1 when nothing came at all (\"no answer in 10 s; is\n"
    "    METHOD an \"xid\" method?\"), else as after N answers\n"
    "  on Ctrl-C: cancelled; exit 130\n"
    "  when the server closes the connection: exit 2\n"
    "  on an error answer saying the request cannot be served (-10002: unknown\n"
    "    method, or one answering \"id\" requests only; -10003: wrong parameter\n"
    "    count): exit 1 at once\n"
    "PARAMS, --params, --wait, --deadline, --no-check, -v, --cert, --key and --ca\n"
    "as for call.\n";

namespace {

// The server need not know this method: RunNotify() accepts an "unknown request" error as
// confirmation too.
const char kSyncMethod[] = "orvrpc.sync";

// An error answer by which the server says it cannot serve the request.
bool IsRefusal(const Answer& answer) {
  return answer.mKind == Answer::Kind_kError &&
         (answer.mCode == orvmarshal::ErrorCode_kUnknownRequest ||
          answer.mCode == orvmarshal::ErrorCode_kParameterCount);
}

// SPEC METHOD [PARAMS] and the options of call, notify and stream.
struct CallLine {
  ClientOptions options;
  std::string spec;
  std::string method;
  // Kept beside the message so that WarnBefore() can compare it with the server's method list.
  std::int64_t parameterCount = 0;
  orvcore::JSONValue message;  // {"method","params"}
};

// Shared start of the three commands: parses everything and loads PARAMS before any connection is
// made, so a usage mistake never reaches the server. The client options and --params must be taken
// before Positionals(), which refuses leftovers.
CallLine TakeCallLine(Arguments& arguments, const ClientOptionRules& rules) {
  CallLine line;
  line.options = TakeClientOptions(arguments, rules);
  std::vector<std::string> params = arguments.Options("--params");
  // With --params a third positional is refused, so PARAMS cannot be given in both ways: "call S M
  // [1] --params [2]" fails on '[1]'.
  std::vector<std::string> positionals = arguments.Positionals(2, params.empty() ? 3 : 2);
  if (params.size() > 1)
    throw UsageError("--params given more than once");
  // params was empty if a third positional got through, so from here it holds at most one text.
  if (positionals.size() > 2)
    params.push_back(positionals[2]);
  line.spec = positionals[0];
  line.method = positionals[1];
  orvcore::JSONValue array = params.empty() ? orvcore::MakeArray() : LoadParams(params[0]);
  line.parameterCount = static_cast<std::int64_t>(orvcore::AsArray(array)->size());
  line.message = MakeCallObject(line.method, array);
  // Done before the caller connects, so that a stop during the wait for the server is already
  // seen.
  IgnoreBrokenPipe();
  InstallStopSignals();
  return line;
}

ConnectionOptions OptionsOf(const CallLine& line) {
  return ConnectionOptionsOf(line.options);
}

// Returns the method list so that RunCall() can act on it; the other two commands only want the
// warnings. kind says how the message will be sent.
std::optional<MethodList> WarnBefore(Connection& connection, const CallLine& line,
                                     const char* kind) {
  return WarnBeforeSending(connection, line.options,
                           {PlannedMessage{line.method, line.parameterCount, kind}});
}

// Zero stands for no deadline; 1.5 seconds become 1500 ms.
std::chrono::milliseconds SentDeadline(const ClientOptions& options) {
  return options.deadline ? ToMilliseconds(*options.deadline) : std::chrono::milliseconds(0);
}

}  // namespace

// Connects, checks the method, sends one request and turns the outcome into the exit status. Every
// way out before ExchangeOnce() leaves the request itself unsent, and the messages say so.
int RunCall(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, ClientOptionRules{"30", false, false, true});
  // A null result means that the wait was interrupted, not that connecting failed.
  std::unique_ptr<Connection> held = ConnectWaiting(line.spec, OptionsOf(line), line.options.wait);
  if (!held)
    return Interrupted("nothing was sent");
  Connection& connection = *held;
  const std::optional<MethodList> list = WarnBefore(connection, line, "request");
  // Without a list nothing is known about the method, and the request is sent anyway.
  if (list && ListedAsXidOnly(*list, line.method)) {
    // Its answers come as a stream: one "id" answer would never tell them.
    PrintProblem("not sent: " + line.method + " answers \"xid\" requests only; use orvrpc stream " +
                 line.spec + " " + line.method + " (or --no-check to send it anyway)");
    return 1;
  }
  // Asking for the method list can take time; a stop during it must still prevent the request.
  if (StopRequested())
    return Interrupted("nothing was sent");
  Answer answer;
  std::int64_t id = 0;
  // The timeout limits how long this side waits, while SentDeadline() is what the server is told.
  // They are independent: either may be the shorter one. ExchangeOnce() fills in id, which the
  // message about a cancelled request needs.
  switch (ExchangeOnce(connection, line.message, DeadlineAfter(line.options.timeout), answer, id,
                       SentDeadline(line.options))) {
    case WaitOutcome_kAnswer:
      PrintAnswer(answer, line.options.pretty);
      return StatusOfAnswer(answer, line.spec);
    case WaitOutcome_kStopped:
      return Interrupted("request " + std::to_string(id) + " (" + line.method + ") cancelled");
    case WaitOutcome_kClosed:
      PrintProblem("the connection to " + line.spec + " ended before the answer came");
      return 2;
    // Leaves the switch for the message below. This outcome needs a timeout to have been set, so
    // line.options.timeout can be dereferenced there.
    case WaitOutcome_kTimedOut:
      break;
  }
  PrintProblem("no answer to " + line.method + " from " + line.spec + " within " +
               SecondsText(*line.options.timeout) + " s; the request was cancelled");
  return 1;
}

// A notification has no answer, so its arrival is proved by a second message: a sync request on
// the same session, whose answer can only follow the notification. --timeout covers the wait for
// that answer. Nothing is printed on success.
int RunNotify(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, ClientOptionRules{"30", false, false});
  std::unique_ptr<Connection> held = ConnectWaiting(line.spec, OptionsOf(line), line.options.wait);
  if (!held)
    return Interrupted("nothing was sent");
  Connection& connection = *held;
  // The list is not used here, so a method listed as "xid" only is warned about at most and still
  // sent.
  WarnBefore(connection, line, "notification");
  if (StopRequested())
    return Interrupted("nothing was sent");
  connection.Client().SendNotification(line.message);
  // The session delivers in order, so the answer to this request means the
  // server has handled the notification.
  Answer answer;
  std::int64_t id = 0;
  switch (ExchangeOnce(connection, MakeCallObject(kSyncMethod, orvcore::MakeArray()),
                       DeadlineAfter(line.options.timeout), answer, id)) {
    // Any answer will do, an error included; the check below the switch sorts out the one
    // exception.
    case WaitOutcome_kAnswer:
      break;
    case WaitOutcome_kStopped:
      return Interrupted("sent " + line.method + "; its confirmation was cancelled");
    case WaitOutcome_kClosed:
      // A closed connection is recorded as the error answer that also reports it, so both cases
      // share one message and exit status 2.
      answer.mKind = Answer::Kind_kError;
      answer.mCode = orvmarshal::ErrorCode_kConnectionTerminated;
      break;
    case WaitOutcome_kTimedOut:
      PrintProblem("sent " + line.method + ", but " + line.spec + " did not confirm it within " +
                   SecondsText(*line.options.timeout) + " s");
      return 1;
  }
  // Only this code means that the server may not have taken the notification. Any other error,
  // such as an unknown sync method, shows that the server read on past it, and the result is 0.
  if (answer.mKind == Answer::Kind_kError &&
      answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated) {
    PrintProblem("the connection to " + line.spec + " ended before the server took " + line.method);
    return 2;
  }
  return 0;
}

// The callbacks only post into the box; this thread takes the items out one by one, prints them
// and decides when to end. Every way out but the server's own end of the stream cancels or
// completes the request, so that it is not left open.
int RunStream(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, ClientOptionRules{"10", true, true, true});
  // Shared with the callbacks, which hold their own reference, so a late post still finds the box.
  // It exists before the connection does.
  auto box = std::make_shared<AnswerBox>();
  std::unique_ptr<Connection> held = ConnectWaiting(line.spec, OptionsOf(line), line.options.wait);
  if (!held)
    return Interrupted("nothing was sent");
  Connection& connection = *held;
  WarnBefore(connection, line, "xid");
  if (StopRequested())
    return Interrupted("nothing was sent");
  orvmarshal::ResponseCallbacksEx callbacks = PostingCallbacksEx(box);
  orvmarshal::RequestOptions options;
  options.deadline = SentDeadline(line.options);
  // A server with the extension tells when the stream has ended.
  options.onEnd = [box](std::int64_t id) {
    Answer end;
    end.mKind = Answer::Kind_kEnd;
    end.mRequestID = id;
    box->Post(std::move(end));
  };
  std::int64_t xid = connection.Client().SendRequestEx(line.message, callbacks.first,
                                                       callbacks.second, 0, options);
  // An id of 0 means that nothing was sent, so there is no request to cancel.
  if (xid == 0)
    throw ConnectError("cannot send to " + line.spec + ": the connection is closed");
  // Shared by the messages for a stop and for a timeout; the other endings do not use it.
  const std::string request = "request " + std::to_string(xid) + " cancelled";
  std::int64_t received = 0;
  bool sawError = false;
  for (;;) {
    Answer answer;
    // The timeout runs from the request or from the latest answer.
    switch (NextAnswer(*box, connection, DeadlineAfter(line.options.timeout), answer)) {
      case WaitOutcome_kAnswer:
        // Tested before printing and counting, since the end is not an answer. An error seen
        // earlier still decides the status.
        if (answer.mKind == Answer::Kind_kEnd)
          return sawError ? 1 : 0;  // the server ended the stream
        // PrintAnswer() stands first on purpose: with sawError in front, the || would skip the
        // call, and nothing would be printed after the first error.
        sawError = !PrintAnswer(answer, line.options.pretty) || sawError;
        ++received;
        // Checked before the count, so a refusal ends with 1 and a cancelled request even with
        // --count 1.
        if (IsRefusal(answer)) {
          // The server will never serve this request: nothing more comes.
          connection.Client().CancelRequestEx(xid, false);
          return 1;
        }
        // A count of 0 means no limit. Having all the answers asked for is a normal end, so the
        // request is completed, not cancelled.
        if (line.options.count > 0 && received >= line.options.count) {
          connection.Client().CompleteRequestEx(xid);
          return sawError ? 1 : 0;
        }
        break;
      case WaitOutcome_kStopped:
        connection.Client().CancelRequestEx(xid, false);
        return Interrupted(request);
      case WaitOutcome_kClosed:
        connection.Client().CancelRequestEx(xid, false);
        PrintProblem("the connection to " + line.spec + " ended");
        return 2;
      case WaitOutcome_kTimedOut: {
        connection.Client().CancelRequestEx(xid, false);
        const std::string quiet = "no answer in " + SecondsText(*line.options.timeout) + " s";
        // Silence from the start is a failure and hints at the wrong kind of method. Silence after
        // some answers is a normal end, with status 1 only if one was an error.
        if (received == 0) {
          PrintProblem(quiet + "; is " + line.method + " an \"xid\" method? " + request);
          return 1;
        }
        // After three answers this reads "no answer in 10 s after answer 3; request ...
        // cancelled".
        PrintProblem(quiet + " after answer " + std::to_string(received) + "; " + request);
        return sawError ? 1 : 0;
      }
    }
  }
}

}  // namespace orvrpc
