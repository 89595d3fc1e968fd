// orvrpc serve: the demo methods on one listening socket until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "ClientFlow.h"
#include "Commands.h"
#include "DemoService.h"
#include "Output.h"
#include "Process.h"
#include "Signals.h"
#include "TlsOptions.h"
#include "orvcore/Trace.h"
#include "orvtransport/SocketTransporter.h"

namespace orvrpc {

// The defaults named in this text are repeated as literals in RunServe (100, 0 and 10), so a
// change to one needs the other.
const char kServeUsage[] =
    "usage: orvrpc serve --listen SPEC [--interval MS] [--push-interval MS]\n"
    "                    [--grace SECONDS] [-v] [--log] [--cert FILE --key FILE --ca FILE]\n"
    "\n"
    "Serves demo methods on SPEC (unix:PATH, tcp:HOST:PORT or tls:HOST:PORT; port\n"
    "0 picks one; fd:N, a listening socket handed over by the parent, or fd: for\n"
    "the first one an init system passed in LISTEN_FDS) until SIGTERM (exit 0) or\n"
    "SIGINT (exit 130), and prints \"listening on SPEC\" with the bound address\n"
    "once it listens. On SIGTERM it drains: it stops taking connections (an fd:\n"
    "socket keeps queueing them for the next process), answers every request it\n"
    "has received, for up to --grace seconds (default 10), closes its sessions\n"
    "and exits 0, saying on stderr how many requests were in flight and whether\n"
    "all were answered.\n"
    "  echo [x]      answered with x\n"
    "  add [a,b]     answered with a+b\n"
    "  count [n]     an \"xid\" method: answered n times with 1..n\n"
    "  fail []       throws, so the caller gets -10000\n"
    "  note [x]      a notification, remembered; notes [] answers with them\n"
    "  sleep [ms]    answered with ms after ms milliseconds\n"
    "  orvmarshal.methods []  the method list: all of the above with their\n"
    "                parameter counts and kinds, and tick (orvrpc list)\n"
    "  orvmarshal.health []   {\"status\":\"serving\"}, or \"draining\" (orvrpc health)\n"
    "\n"
    "  --interval MS       between the answers of count (default 100)\n"
    "  --push-interval MS  push {\"method\":\"tick\",\"params\":[n]} to every\n"
    "                      session every MS (default 0: no pushes)\n"
    "  -v, --verbose       print every message received (<-) and sent (->) on\n"
    "                      stderr, with its session\n"
    "  --log               write the traffic log (brennic.rpc.*.log in $TMPDIR)\n"
    "\n"
    "A tls: server needs --cert and --key, and --ca for the CA its clients'\n"
    "certificates must chain to: a client without one is refused.\n" ORVRPC_TLS_OPTIONS_USAGE;

namespace {

// -v: the library's trace of each message ("<tid> <RPCLogger> <20> request:
// 1a2b sessid=1 msgid=2 entity: orvrpc-server {...}\r\n") as one line, with
// the direction it has in a server: requests and notifications come in,
// answers and pushes go out. The server and session records are left out;
// traces of other categories pass unchanged.
void PrintServerTrace(const unsigned char* trace) {
  std::string text(reinterpret_cast<const char*>(trace));
  const std::string marker = "<RPCLogger> <20> ";
  std::size_t at = text.find(marker);
  if (at == std::string::npos) {
    std::fputs(text.c_str(), stderr);
    return;
  }
  // label is where the word after the marker starts, "request:" for instance. The searches below
  // begin there, so nothing ahead of the marker can match.
  std::size_t label = at + marker.size();
  std::size_t session = text.find(" sessid=", label);
  // The spaces around the name make the match end exactly where the message body starts.
  const std::string entity = " entity: " + Narrow(kServerName) + " ";
  std::size_t body = text.find(entity, label);
  if (session == std::string::npos || body == std::string::npos)
    return;  // a server or session record, not a message
  // The line ending is dropped here and a single "\n" added below, so "\r\n" does not reach the
  // terminal. The positions found above lie before it and stay valid.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  // 8 and 13 are the lengths of the two labels. Anything else that carries a session and the
  // entity counts as outgoing.
  const bool incoming = text.compare(label, 8, "request:") == 0 ||
                        text.compare(label, 13, "notification:") == 0;
  // 8 is also the length of " sessid=", so " sessid=1 msgid=2" gives "1". The request in the
  // example above comes out as "orvrpc: <- session 1 {...}".
  std::string sessid = text.substr(session + 8, text.find(' ', session + 8) - session - 8);
  std::string line = std::string("orvrpc: ") + (incoming ? "<- " : "-> ") + "session " + sessid +
                     " " + text.substr(body + entity.size()) + "\n";
  // One call for the whole line, since stdio locks the stream per call and lines from several
  // threads would otherwise mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Reads the options and checks for --listen before it installs signal handling or opens a socket,
// so a usage error leaves nothing to undo. After that the order is transporter, server, service,
// and the teardown runs the other way round.
int RunServe(Arguments& arguments) {
  ServeSettings settings;
  std::string spec = arguments.Option("--listen", "");
  settings.interval = std::chrono::milliseconds(
      ParseInteger("--interval", arguments.Option("--interval", "100"), 0, 86400000));
  settings.pushInterval = std::chrono::milliseconds(
      ParseInteger("--push-interval", arguments.Option("--push-interval", "0"), 0, 86400000));
  const double grace = ParseSeconds("--grace", arguments.Option("--grace", "10"), true);
  bool log = arguments.Flag("--log");
  bool verbose = arguments.Flag("-v") || arguments.Flag("--verbose");
  orvtransport::SocketSettings transport;
  transport.tls = TakeTlsOptions(arguments);
  arguments.Positionals(0, 0);
  if (spec.empty())
    throw UsageError("--listen SPEC is required");

  // Must come before "listening on" is printed: a parent may send SIGTERM as soon as it reads that
  // line, and it should get the drain, not an abrupt end.
  InstallStopSignals();
  IgnoreBrokenPipe();
  if (log)
    EnableTrafficLog();
  // Set before the transporter exists, so the first messages are traced too.
  if (verbose) {
    orvcore::debug::SetTraceSink(PrintServerTrace);
    orvcore::debug::SetTraceLevel("RPCLogger", 20);
  }
  boost::shared_ptr<orvtransport::SocketTransporter> transporter =
      orvtransport::SocketTransporter::Create(transport);
  orvtransport::ServerPtr server;
  try {
    server = transporter->Listen(spec);
  } catch (const std::exception& error) {
    // The throw skips the Shutdown at the end of the function, so the transporter is shut down
    // here.
    transporter->Shutdown();
    throw ConnectError(SetupProblem("cannot listen on", spec, error));
  }
  {
    // The inner block ends the service before the server and the transporter it works on are
    // released.
    DemoService service(server, settings);
    // Printed once the service exists, so a reader of this line can call at once. The spec comes
    // from the server, because a given port 0 would not tell which port was bound.
    PrintLine("listening on " + server->GetSpec());
    while (SleepUnlessStopped(std::chrono::seconds(1))) {
    }
    // Only SIGTERM drains. After SIGINT the status is 130, and control goes straight to the
    // teardown.
    if (StopStatus() == 128 + SIGTERM) {
      // Read before Drain starts, so the message gives the load at the moment of the stop; the
      // message after a failed drain reads the count anew.
      const std::int64_t inFlight = service.RequestsInFlight();
      PrintProblem("draining: " + std::to_string(inFlight) + " request(s) in flight, up to " +
                   SecondsText(grace) + " s");
      // Fractions of a second survive down to whole milliseconds: 2.5 becomes 2500, 0.0004 becomes
      // 0.
      if (service.Drain(std::chrono::milliseconds(static_cast<std::int64_t>(grace * 1000))))
        PrintProblem("drained: every request received was answered");
      else
        PrintProblem("grace period over: " + std::to_string(service.RequestsInFlight()) +
                     " request(s) left unanswered");
    }
  }
  server.reset();
  transporter->Shutdown();
  // The trace sink goes last, so messages sent during the shutdown are still printed.
  if (verbose)
    orvcore::debug::SetTraceSink(boost::function<void(const unsigned char*)>());
  // SIGTERM is how a service manager stops a server: a clean end.
  return StopStatus() == 128 + SIGTERM ? 0 : StopStatus();
}

}  // namespace orvrpc
