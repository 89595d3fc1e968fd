/*
 * Turns command-line options into connections, deadlines and exit statuses for the client
 * commands. TakeClientOptions fills one struct, from which ConnectionOptionsOf and DeadlineAfter
 * derive what ConnectWaiting, NextAnswer and ExchangeOnce work with. Waiting is done in short
 * slices, so a stop signal, a passed deadline or a closed connection is noticed between them. The
 * Answer that comes out goes to PrintAnswer for stdout and to StatusOfAnswer for the exit status.
 */
#include "ClientFlow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Commands.h"
#include "Output.h"
#include "Signals.h"
#include "TlsOptions.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvrpc {

ClientOptions TakeClientOptions(Arguments& arguments, const ClientOptionRules& rules) {
  ClientOptions options;
  options.pretty = arguments.Flag("--pretty");
  options.verbose = arguments.Flag("-v") || arguments.Flag("--verbose");
  options.check = !arguments.Flag("--no-check");
  std::string timeout = arguments.Option("--timeout", rules.defaultTimeout);
  if (!timeout.empty()) {
    double seconds = ParseSeconds("--timeout", timeout, rules.zeroTimeout);
    // Zero leaves timeout empty, which DeadlineAfter turns into no deadline; storing 0 would give
    // a deadline that has passed by the first check.
    if (seconds > 0)
      options.timeout = seconds;
  }
  if (rules.deadline) {
    const std::string deadline = arguments.Option("--deadline", "");
    if (!deadline.empty())
      options.deadline = ParseSeconds("--deadline", deadline, false);
  }
  if (rules.counted)
    options.count = ParseInteger("--count", arguments.Option("--count", "0"), 0, INT64_MAX);
  const std::string wait = arguments.Option("--wait", "");
  if (!wait.empty())
    options.wait = ParseSeconds("--wait", wait, true);
  if (arguments.Flag("--log"))
    EnableTrafficLog();
  options.tls = TakeTlsOptions(arguments);
  return options;
}

ConnectionOptions ConnectionOptionsOf(const ClientOptions& options) {
  ConnectionOptions connection;
  connection.verbose = options.verbose;
  connection.tls = options.tls;
  return connection;
}

std::unique_ptr<Connection> ConnectWaiting(const std::string& spec,
                                           const ConnectionOptions& options,
                                           const std::optional<double>& waitSeconds) {
  // A missing wait counts as 0, so the first ConnectError is rethrown. A retry needs its delay to
  // end by the deadline: with a wait of 0.05 s and connects that fail at once, attempts start at
  // about 0, 10 and 30 ms; the next delay of 40 ms would pass 50 ms, so the third error is raised.
  const Deadline until = DeadlineAfter(waitSeconds.value_or(0.0));
  std::chrono::milliseconds delay(10);
  for (;;) {
    try {
      return std::unique_ptr<Connection>(new Connection(spec, kClientName, options));
    } catch (const ConnectError&) {
      if (!until || std::chrono::steady_clock::now() + delay > *until)
        throw;
    }
    if (!SleepUnlessStopped(delay))
      return nullptr;
    delay = std::min(delay * 2, std::chrono::milliseconds(250));
  }
}

// Rounds up, so a small positive time does not become 0: 0.0004 s gives 1 ms, 1.5 s gives 1500 ms.
std::chrono::milliseconds ToMilliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

Deadline DeadlineAfter(const std::optional<double>& seconds) {
  if (!seconds)
    return std::nullopt;
  return std::chrono::steady_clock::now() + ToMilliseconds(*seconds);
}

WaitOutcome NextAnswer(AnswerBox& box, Connection& connection, const Deadline& deadline,
                       Answer& answer) {
  for (;;) {
    // Asked before every wait: answers may come faster than the wait slice.
    if (StopRequested())
      return WaitOutcome_kStopped;
    // A deadline that has passed wins over an answer still in the box; ExchangeOnce may yet
    // collect that answer after its cancel.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return WaitOutcome_kTimedOut;
    if (box.Take(std::chrono::milliseconds(50), answer))
      return WaitOutcome_kAnswer;
    // An answer may have been posted between the empty take and the close, so the box is read once
    // more.
    if (connection.IsClosed())
      return box.Take(std::chrono::milliseconds(100), answer) ? WaitOutcome_kAnswer
                                                              : WaitOutcome_kClosed;
  }
}

WaitOutcome ExchangeOnce(Connection& connection, const orvcore::JSONValue& message,
                         const Deadline& deadline, Answer& answer, std::int64_t& id,
                         std::chrono::milliseconds sentDeadline) {
  // Shared with the callbacks, so one that runs after this function has returned still posts into
  // a live box.
  auto box = std::make_shared<AnswerBox>();
  orvmarshal::ResponseCallbacks callbacks = PostingCallbacks(box);
  orvmarshal::RequestOptions options;
  options.deadline = sentDeadline;
  id = connection.Client().SendRequest(message, callbacks.first, callbacks.second, 0, options);
  if (id == 0)
    throw ConnectError("cannot send to " + connection.Spec() + ": the connection is closed");
  WaitOutcome outcome = NextAnswer(*box, connection, deadline, answer);
  // Any other outcome leads to a cancel. When CancelRequest returns false, the wait goes on for up
  // to 5 s, even past the caller's deadline, and an answer taken then replaces the outcome.
  if (outcome == WaitOutcome_kAnswer)
    return outcome;
  // Not cancelled: the answer is on its way or already in the box.
  if (!connection.Client().CancelRequest(id, false) && box->Take(std::chrono::seconds(5), answer))
    return WaitOutcome_kAnswer;
  return outcome;
}

bool PrintAnswer(const Answer& answer, bool pretty) {
  if (answer.mKind == Answer::Kind_kError) {
    PrintLine(FormatJSON(MakeErrorObject(answer.mCode, answer.mMessage), pretty));
    return false;
  }
  PrintLine(FormatJSON(answer.mValue, pretty));
  return true;
}

int StatusOfAnswer(const Answer& answer, const std::string& spec) {
  if (answer.mKind != Answer::Kind_kError)
    return 0;
  if (answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated) {
    PrintProblem("the connection to " + spec + " ended before the answer came");
    return 2;
  }
  return 1;
}

int Interrupted(const std::string& what) {
  PrintProblem("interrupted; " + what);
  return StopStatus();
}

}  // namespace orvrpc
