// orvrpc watch: the pushes of a server, every one whatever its shape.
#include <algorithm>
#include <optional>

#include "ClientFlow.h"
#include "Commands.h"
#include "Output.h"
#include "Process.h"
#include "ServerMethods.h"
#include "Signals.h"

namespace orvrpc {

const char kWatchUsage[] =
    "usage: orvrpc watch SPEC [--method NAME[:N]]... [--count N] [--timeout SECONDS]\n"
    "                    [--reconnect] [--wait SECONDS] [--pretty] [-v] [--no-check]\n"
    "                    [--log]\n"
    "\n"
    "Prints every push of a server as it arrives, the whole message as received\n"
    "({\"method\":..,\"params\":..,\"push\":true}), one per line, whatever its method\n"
    "or parameters. --method (repeatable) shows only pushes of that method, and\n"
    "with :N only those with N parameters; a server with a method list is asked\n"
    "first whether it declares such a push (--no-check: don't); without --method,\n"
    "whether it declares any push at all.\n"
    "Ends after N pushes (exit 0), after --timeout (exit 1; default and 0: never),\n"
    "on Ctrl-C (exit 130), or when the server closes the connection (exit 2).\n"
    "--reconnect goes on across restarts instead: when the connection ends it\n"
    "says so on stderr (\"lost SPEC: ...; reconnecting\"), connects again as soon\n"
    "as the server takes a connection (tried every 10-250 ms), says \"regained\n"
    "SPEC\" and watches on (pushes sent while it was away are not seen).\n"
    "--wait, -v, --cert, --key and --ca as for call.\n";

namespace {

// One --method value; without mParameterCount, any number of parameters fits.
struct PushFilter {
  std::string mMethod;
  std::optional<std::int64_t> mParameterCount;
};

PushFilter ParseFilter(const std::string& text) {
  PushFilter filter;
  std::size_t colon = text.rfind(':');
  // The last colon splits, so "a:b:2" means method "a:b" with 2 parameters. Without a colon, rfind
  // gives npos and substr takes the whole text.
  filter.mMethod = text.substr(0, colon);
  if (colon != std::string::npos)
    filter.mParameterCount =
        ParseInteger("--method " + filter.mMethod, text.substr(colon + 1), 0, UINT32_MAX);
  if (filter.mMethod.empty())
    throw UsageError("--method needs a method name, got '" + text + "'");
  return filter;
}

// Filters are alternatives: one that fits is enough. A push whose method is absent or not a string
// fits none, but is still shown when there are no filters.
bool Matches(const std::vector<PushFilter>& filters, const orvcore::JSONValue& push) {
  if (filters.empty())
    return true;
  orvcore::JSONValue method = orvcore::serialization::GetVariantInObject(push, "method");
  const std::string* name = method ? boost::any_cast<std::string>(method.get()) : nullptr;
  const orvcore::JSONArray* params =
      orvcore::AsArray(orvcore::serialization::GetVariantInObject(push, "params"));
  for (const PushFilter& filter : filters) {
    if (name == nullptr || *name != filter.mMethod)
      continue;
    // With a count, params must be an array of that length; params of another shape fail even
    // NAME:0.
    if (!filter.mParameterCount ||
        (params != nullptr && static_cast<std::int64_t>(params->size()) == *filter.mParameterCount))
      return true;
  }
  return false;
}

}  // namespace

// Connects, compares the filters with the server's method list, then reads the mailbox until a
// return inside the switch ends the watch. held owns the current connection and is replaced after
// a loss, so keep no reference to the old one across turns of the loop.
int RunWatch(Arguments& arguments) {
  ClientOptions options = TakeClientOptions(arguments, ClientOptionRules{"", true, true});
  std::vector<PushFilter> filters;
  for (const std::string& text : arguments.Options("--method"))
    filters.push_back(ParseFilter(text));
  const bool reconnect = arguments.Flag("--reconnect");
  std::string spec = arguments.Positionals(1, 1)[0];
  // Installed before connecting, so that a Ctrl-C during the wait for the server already ends
  // through the Interrupted path below.
  InstallStopSignals();
  IgnoreBrokenPipe();

  ConnectionOptions connectionOptions = ConnectionOptionsOf(options);
  // The same options serve the reconnect below, so the loop goes on reading one mailbox whichever
  // connection is current.
  connectionOptions.pushes = std::make_shared<AnswerBox>();
  std::unique_ptr<Connection> held = ConnectWaiting(spec, connectionOptions, options.wait);
  if (!held)
    return Interrupted("watched 0 pushes");
  std::vector<PlannedMessage> planned;
  for (const PushFilter& filter : filters)
    planned.push_back(PlannedMessage{filter.mMethod, filter.mParameterCount, "push"});
  // WarnBeforeSending looks at options.check itself; the other branch calls FetchMethodList
  // directly and so has to test it first.
  if (!planned.empty()) {
    WarnBeforeSending(*held, options, planned);
  } else if (options.check) {
    // Without --method nothing names a push to check; a server whose list
    // holds none still deserves a word before the wait that may never end.
    std::optional<MethodList> list = FetchMethodList(*held, std::chrono::seconds(2));
    if (list && !ListsAnyPush(*list))
      PrintProblem("note: " + spec + " lists no pushes; watching anyway");
  }

  // Set once, after the connection and the method check, so neither uses up --timeout. It is a
  // limit on the whole watch: a push or a reconnect does not extend it.
  Deadline deadline = DeadlineAfter(options.timeout);
  std::int64_t shown = 0;
  for (;;) {
    Answer push;
    switch (NextAnswer(*connectionOptions.pushes, *held, deadline, push)) {
      case WaitOutcome_kAnswer:
        // A push that is filtered out does not count towards --count. The break leaves only the
        // switch, and the loop waits again.
        if (!Matches(filters, push.mValue))
          break;
        PrintLine(FormatJSON(push.mValue, options.pretty));
        if (options.count > 0 && ++shown >= options.count)
          return 0;
        break;
      case WaitOutcome_kStopped:
        return Interrupted("watched " + std::to_string(shown) + " pushes");
      case WaitOutcome_kClosed: {
        if (!reconnect) {
          PrintProblem("the connection to " + spec + " ended");
          return 2;
        }
        PrintProblem("lost " + spec + ": the connection ended; reconnecting");
        // Destroys the old connection before a new one is tried; held stays null until
        // ConnectWaiting returns.
        held.reset();
        // Until the watch's own deadline, or for as long as it takes.
        const double left =
            deadline ? std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now())
                           .count()
                     : 1e9;
        try {
          // With --timeout 60 and a loss after 45 seconds, 15 are left for connecting. The
          // deadline may have just passed, and max turns the negative rest into 0.
          held = ConnectWaiting(spec, connectionOptions, std::max(left, 0.0));
        } catch (const ConnectError& error) {
          // Failing to reconnect in the time left counts as the watch timing out, hence status 1
          // and not the 2 of a closed connection.
          PrintProblem(std::string(error.what()) + "; the watch timed out");
          return 1;
        }
        if (!held)
          return Interrupted("watched " + std::to_string(shown) + " pushes");
        // The loop resumes with the same deadline and count; the method list is not asked for
        // again.
        PrintProblem("regained " + spec);
        break;
      }
      case WaitOutcome_kTimedOut:
        // Reading *options.timeout relies on this outcome coming only with a deadline, which is
        // made from that option.
        PrintProblem("watch of " + spec + " timed out after " + SecondsText(*options.timeout) +
                     " s");
        return 1;
    }
  }
}

}  // namespace orvrpc
