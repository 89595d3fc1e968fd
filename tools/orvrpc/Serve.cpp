// orvrpc serve: the demo methods on one listening socket until SIGINT/SIGTERM.
#include <chrono>
#include <thread>

#include "Commands.h"
#include "DemoService.h"
#include "Output.h"
#include "Process.h"
#include "Signals.h"
#include "orvtransport/SocketTransporter.h"

namespace orvrpc {

const char kServeUsage[] =
    "usage: orvrpc serve --listen SPEC [--interval MS] [--push-interval MS] [--log]\n"
    "\n"
    "Serves demo methods on SPEC (unix:PATH, or tcp:HOST:PORT; port 0 picks one)\n"
    "until SIGINT or SIGTERM, and prints \"listening on SPEC\" with the bound\n"
    "address once it listens.\n"
    "  echo [x]      answered with x\n"
    "  add [a,b]     answered with a+b\n"
    "  count [n]     an \"xid\" method: answered n times with 1..n\n"
    "  fail []       throws, so the caller gets -10000\n"
    "  note [x]      a notification, remembered; notes [] answers with them\n"
    "  sleep [ms]    answered with ms after ms milliseconds\n"
    "\n"
    "  --interval MS       between the answers of count (default 100)\n"
    "  --push-interval MS  push {\"method\":\"tick\",\"params\":[n]} to every\n"
    "                      session every MS (default 0: no pushes)\n"
    "  --log               write the traffic log (brennic.rpc.*.log in $TMPDIR)\n";

int RunServe(Arguments& arguments) {
  ServeSettings settings;
  std::string spec = arguments.Option("--listen", "");
  settings.interval = std::chrono::milliseconds(
      ParseInteger("--interval", arguments.Option("--interval", "100"), 0, 86400000));
  settings.pushInterval = std::chrono::milliseconds(
      ParseInteger("--push-interval", arguments.Option("--push-interval", "0"), 0, 86400000));
  bool log = arguments.Flag("--log");
  arguments.Positionals(0, 0);
  if (spec.empty())
    throw UsageError("--listen SPEC is required");

  InstallStopSignals();
  IgnoreBrokenPipe();
  if (log)
    EnableTrafficLog();
  boost::shared_ptr<orvtransport::SocketTransporter> transporter =
      orvtransport::SocketTransporter::Create();
  orvtransport::ServerPtr server;
  try {
    server = transporter->Listen(spec);
  } catch (const std::exception& error) {
    transporter->Shutdown();
    throw ConnectError(SetupProblem("cannot listen on", spec, error));
  }
  {
    DemoService service(server, settings);
    PrintLine("listening on " + server->GetSpec());
    while (!StopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.reset();
  transporter->Shutdown();
  return 0;
}

}  // namespace orvrpc
