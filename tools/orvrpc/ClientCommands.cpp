// orvrpc call, notify, stream and watch: one client session each.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include <boost/make_shared.hpp>

#include "ClientSupport.h"
#include "Commands.h"
#include "Output.h"
#include "Process.h"
#include "Signals.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvrpc {

const char kCallUsage[] =
    "usage: orvrpc call SPEC METHOD [PARAMS] [--timeout SECONDS] [--pretty] [--log]\n"
    "\n"
    "Sends one \"id\" request and prints its answer: the result as JSON (exit 0),\n"
    "or {\"error\":{\"code\":..,\"message\":..}} for an error answer (exit 1).\n"
    "PARAMS is a JSON array (default []). Without an answer within --timeout\n"
    "(default 30) the request is cancelled (exit 1); a connection that ends\n"
    "first gives -10001 and exit 2.\n";

const char kNotifyUsage[] =
    "usage: orvrpc notify SPEC METHOD [PARAMS] [--timeout SECONDS] [--log]\n"
    "\n"
    "Sends one notification (no answer comes). To know that the server took it,\n"
    "orvrpc then sends an \"id\" request for the method \"orvrpc.sync\" on the same\n"
    "session, which any server answers after the notification (with -10002\n"
    "unless it knows the method), and exits 0 on that answer.\n";

const char kStreamUsage[] =
    "usage: orvrpc stream SPEC METHOD [PARAMS] [--count N] [--timeout SECONDS]\n"
    "                     [--pretty] [--log]\n"
    "\n"
    "Sends one \"xid\" request and prints each answer as it arrives, one JSON per\n"
    "line. Ends on Ctrl-C (the request is cancelled), after N answers (the\n"
    "request is completed; exit 0, or 1 when an answer was an error), after\n"
    "--timeout (cancelled, exit 1), or when the server closes the connection\n"
    "(exit 2).\n";

const char kWatchUsage[] =
    "usage: orvrpc watch SPEC [--method NAME[:N]]... [--count N] [--timeout SECONDS]\n"
    "                    [--pretty] [--log]\n"
    "\n"
    "Prints the pushes of a server as they arrive, one {\"method\",\"params\"} per\n"
    "line. --method (repeatable, default tick) names a push method and its number\n"
    "of parameters N (default 1); pushes with another count are not delivered.\n"
    "Ends on Ctrl-C or after N pushes (exit 0), after --timeout (exit 1), or when\n"
    "the server closes the connection (exit 2).\n";

namespace {

const char kSyncMethod[] = "orvrpc.sync";

std::chrono::milliseconds ToMilliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The options every client command shares.
struct ClientOptions {
  bool pretty = false;
  std::optional<double> timeout;  // seconds
  std::int64_t count = 0;         // 0: no limit
};

ClientOptions TakeClientOptions(Arguments& arguments, const char* defaultTimeout, bool counted) {
  ClientOptions options;
  options.pretty = arguments.Flag("--pretty");
  std::string timeout = arguments.Option("--timeout", defaultTimeout);
  if (!timeout.empty())
    options.timeout = ParseSeconds("--timeout", timeout);
  if (counted)
    options.count = ParseInteger("--count", arguments.Option("--count", "0"), 0, INT64_MAX);
  if (arguments.Flag("--log"))
    EnableTrafficLog();
  return options;
}

// SPEC METHOD [PARAMS] and the options of call, notify and stream.
struct CallLine {
  ClientOptions options;
  std::string spec;
  std::string method;
  orvcore::JSONValue message;  // {"method","params"}
};

CallLine TakeCallLine(Arguments& arguments, const char* defaultTimeout, bool counted) {
  CallLine line;
  line.options = TakeClientOptions(arguments, defaultTimeout, counted);
  std::vector<std::string> positionals = arguments.Positionals(2, 3);
  line.spec = positionals[0];
  line.method = positionals[1];
  line.message = MakeCallObject(
      line.method, positionals.size() > 2 ? ParseParams(positionals[2]) : orvcore::MakeArray());
  IgnoreBrokenPipe();
  return line;
}

enum WaitOutcome {
  WaitOutcome_kAnswer,
  WaitOutcome_kStopped,
  WaitOutcome_kClosed,
  WaitOutcome_kTimedOut
};

// The next answer, or why none came: Ctrl-C, the connection closed (after
// what arrived before the close), or the deadline.
WaitOutcome NextAnswer(AnswerBox& box, Connection& connection,
                       const std::optional<std::chrono::steady_clock::time_point>& deadline,
                       Answer& answer) {
  for (;;) {
    // Asked before every wait: answers may come faster than the wait slice.
    if (StopRequested())
      return WaitOutcome_kStopped;
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return WaitOutcome_kTimedOut;
    if (box.Take(std::chrono::milliseconds(50), answer))
      return WaitOutcome_kAnswer;
    if (connection.IsClosed())
      return box.Take(std::chrono::milliseconds(100), answer) ? WaitOutcome_kAnswer
                                                              : WaitOutcome_kClosed;
  }
}

std::optional<std::chrono::steady_clock::time_point> DeadlineOf(const ClientOptions& options) {
  if (!options.timeout)
    return std::nullopt;
  return std::chrono::steady_clock::now() + ToMilliseconds(*options.timeout);
}

// Prints one answer; true for a result.
bool PrintAnswer(const Answer& answer, bool pretty) {
  if (answer.mKind == Answer::Kind_kError) {
    PrintLine(FormatJSON(MakeErrorObject(answer.mCode, answer.mMessage), pretty));
    return false;
  }
  PrintLine(FormatJSON(answer.mValue, pretty));
  return true;
}

// The exit status of a call that got `answer`.
int StatusOfAnswer(const Answer& answer, const std::string& spec) {
  if (answer.mKind != Answer::Kind_kError)
    return 0;
  if (answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated) {
    PrintProblem("the connection to " + spec + " ended before the answer came");
    return 2;
  }
  return 1;
}

void RequireSent(std::int64_t id, const std::string& spec) {
  if (id == 0)
    throw ConnectError("cannot send to " + spec + ": the connection is closed");
}

// Sends one "id" request and waits for its answer; on the deadline cancels it
// and returns false. An answer that wins the race with the cancel is taken.
bool ExchangeOnce(Connection& connection, const orvcore::JSONValue& message, double seconds,
                  Answer& answer) {
  auto box = std::make_shared<AnswerBox>();
  orvmarshal::ResponseCallbacks callbacks = PostingCallbacks(box);
  std::int64_t id = connection.Client().SendRequest(message, callbacks.first, callbacks.second);
  RequireSent(id, connection.Spec());
  if (box->Take(ToMilliseconds(seconds), answer))
    return true;
  return !connection.Client().CancelRequest(id, false) &&
         box->Take(std::chrono::seconds(5), answer);
}

}  // namespace

int RunCall(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, "30", false);
  Connection connection(line.spec, kClientName);
  Answer answer;
  if (!ExchangeOnce(connection, line.message, *line.options.timeout, answer)) {
    PrintProblem("no answer to " + line.method + " from " + line.spec + " within " +
                 SecondsText(*line.options.timeout) + " s; the request was cancelled");
    return 1;
  }
  PrintAnswer(answer, line.options.pretty);
  return StatusOfAnswer(answer, line.spec);
}

int RunNotify(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, "30", false);
  Connection connection(line.spec, kClientName);
  connection.Client().SendNotification(line.message);
  // The session delivers in order, so the answer to this request means the
  // server has handled the notification.
  Answer answer;
  if (!ExchangeOnce(connection, MakeCallObject(kSyncMethod, orvcore::MakeArray()),
                    *line.options.timeout, answer)) {
    PrintProblem("sent " + line.method + ", but " + line.spec + " did not confirm it within " +
                 SecondsText(*line.options.timeout) + " s");
    return 1;
  }
  if (answer.mKind == Answer::Kind_kError &&
      answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated) {
    PrintProblem("the connection to " + line.spec + " ended before the server took " + line.method);
    return 2;
  }
  return 0;
}

int RunStream(Arguments& arguments) {
  CallLine line = TakeCallLine(arguments, "", true);
  InstallStopSignals();

  auto box = std::make_shared<AnswerBox>();
  Connection connection(line.spec, kClientName);
  orvmarshal::ResponseCallbacksEx callbacks = PostingCallbacksEx(box);
  std::int64_t xid =
      connection.Client().SendRequestEx(line.message, callbacks.first, callbacks.second);
  RequireSent(xid, line.spec);
  auto deadline = DeadlineOf(line.options);
  std::int64_t received = 0;
  bool sawError = false;
  for (;;) {
    Answer answer;
    switch (NextAnswer(*box, connection, deadline, answer)) {
      case WaitOutcome_kAnswer:
        sawError = !PrintAnswer(answer, line.options.pretty) || sawError;
        if (line.options.count > 0 && ++received >= line.options.count) {
          connection.Client().CompleteRequestEx(xid);
          return sawError ? 1 : 0;
        }
        break;
      case WaitOutcome_kStopped:
        connection.Client().CancelRequestEx(xid, false);
        return sawError ? 1 : 0;
      case WaitOutcome_kClosed:
        connection.Client().CancelRequestEx(xid, false);
        PrintProblem("the connection to " + line.spec + " ended");
        return 2;
      case WaitOutcome_kTimedOut:
        connection.Client().CancelRequestEx(xid, false);
        PrintProblem("stream of " + line.method + " from " + line.spec + " timed out after " +
                     SecondsText(*line.options.timeout) + " s; request " + std::to_string(xid) +
                     " cancelled");
        return 1;
    }
  }
}

int RunWatch(Arguments& arguments) {
  ClientOptions options = TakeClientOptions(arguments, "", true);
  std::vector<std::string> methods = arguments.Options("--method");
  std::string spec = arguments.Positionals(1, 1)[0];
  if (methods.empty())
    methods.push_back("tick");
  InstallStopSignals();
  IgnoreBrokenPipe();

  auto box = std::make_shared<AnswerBox>();
  orvmarshal::MessageRegistrar* registrar = orvmarshal::MessageRegistrar::Instance();
  std::vector<std::string> names;
  for (const std::string& method : methods) {
    std::size_t colon = method.rfind(':');
    std::string name = method.substr(0, colon);
    std::int64_t count =
        colon == std::string::npos
            ? 1
            : ParseInteger("--method " + name, method.substr(colon + 1), 0, UINT32_MAX);
    if (name.empty())
      throw UsageError("--method needs a method name, got '" + method + "'");
    registrar->Register(name.c_str(), boost::make_shared<PushForwarder>(
                                          name, static_cast<std::uint32_t>(count), box));
    names.push_back(name);
  }
  int status = 0;
  {
    Connection connection(spec, kClientName);
    auto deadline = DeadlineOf(options);
    std::int64_t received = 0;
    for (bool done = false; !done;) {
      Answer answer;
      switch (NextAnswer(*box, connection, deadline, answer)) {
        case WaitOutcome_kAnswer:
          PrintLine(FormatJSON(answer.mValue, options.pretty));
          done = options.count > 0 && ++received >= options.count;
          break;
        case WaitOutcome_kStopped:
          done = true;
          break;
        case WaitOutcome_kClosed:
          PrintProblem("the connection to " + spec + " ended");
          status = 2;
          done = true;
          break;
        case WaitOutcome_kTimedOut:
          PrintProblem("watch of " + spec + " timed out after " + SecondsText(*options.timeout) +
                       " s");
          status = 1;
          done = true;
          break;
      }
    }
  }
  for (const std::string& name : names)
    registrar->UnRegister(name.c_str());
  return status;
}

}  // namespace orvrpc
