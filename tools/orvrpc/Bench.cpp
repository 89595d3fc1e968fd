// orvrpc bench: round trips per second of an "id" request over 1 and 8
// connections, beside a raw ping-pong of the same bytes over the same kind
// of socket, measured one after the other in one run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ClientSupport.h"
#include "Commands.h"
#include "DemoService.h"
#include "Output.h"
#include "Process.h"
#include "Signals.h"
#include "TlsOptions.h"

namespace orvrpc {

const char kBenchUsage[] =
    "usage: orvrpc bench SPEC|--self [--seconds S] [--pretty]\n"
    "\n"
    "Measures round trips per second of an \"id\" request (echo [\"ping\"]) over 1\n"
    "and 8 connections to SPEC, or to a server this process starts on a Unix\n"
    "socket with --self, and beside it a raw ping-pong of the same bytes over\n"
    "the same kind of socket without the library. --seconds per figure\n"
    "(default 1). Ctrl-C stops it without figures (exit 130). --cert, --key and\n"
    "--ca as for call (a tls: SPEC is compared with plain TCP).\n";

namespace {

typedef std::chrono::steady_clock Clock;

// Keeps `connections` request loops busy for `duration`: every answer sends
// the next request from the callback. The round trips counted.
class RpcLoad {
 public:
  // All connections are built here, before Run() starts timing, so setting them up does not lower
  // the figure.
  RpcLoad(const std::string& spec, int connections, const ConnectionOptions& options)
      : mCount(0), mStopping(false), mInFlight(0) {
    for (int i = 0; i < connections; ++i)
      mConnections.emplace_back(new Connection(spec, kClientName, options));
  }
  // Starts one request on each connection; from then on the callbacks keep the loops going while
  // this thread sleeps. The count is read before mStopping is set, so answers that arrive while
  // the loops run out are not counted. The wait for them is bounded: 500 turns of 10 ms, about 5
  // s.
  std::int64_t Run(std::chrono::duration<double> duration) {
    for (auto& connection : mConnections)
      SendNext(connection->Client());
    SleepUnlessStopped(duration);
    std::int64_t done = mCount.load();
    mStopping = true;
    for (int i = 0; i < 500 && mInFlight.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done;
  }

 private:
  void SendNext(orvmarshal::RPCClient& client) {
    // Raised before the send, so a callback that runs at once cannot take the number below zero. A
    // return of 0 means no request went out, and the count is taken back.
    ++mInFlight;
    orvcore::JSONValue params = orvcore::MakeArray();
    orvcore::AsArray(params)->push_back(orvcore::MakeString("ping"));
    // The callback runs after this call has returned, so it keeps a plain pointer. The client
    // comes from a Connection in mConnections, which lives as long as the load.
    orvmarshal::RPCClient* target = &client;
    if (client.SendRequest(
            MakeCallObject("echo", params),
            [this, target](const orvcore::JSONValue&, std::int64_t) { Answered(*target); },
            [this](std::int32_t, const std::u16string&, std::int64_t) { --mInFlight; }) == 0)
      --mInFlight;
  }
  // Runs for a result only. An error answer lowers mInFlight without counting and sends nothing
  // further, so that connection's loop ends.
  void Answered(orvmarshal::RPCClient& client) {
    ++mCount;
    --mInFlight;
    if (!mStopping)
      SendNext(client);
  }

  std::atomic<std::int64_t> mCount;
  std::atomic<bool> mStopping;
  std::atomic<int> mInFlight;
  // Declared last and so destroyed first: the counters that the callbacks touch still exist while
  // the connections go away.
  std::vector<std::unique_ptr<Connection> > mConnections;
};

// The same exchange without the library: a server that sends every frame
// back, and clients that send the next frame on every echo.
class RawLoad {
 public:
  // Server and clients share one transporter and one process. The server's handlers are registered
  // before the first Connect(), so no session can arrive without them.
  RawLoad(const std::string& spec, int connections, const std::string& bytes)
      : mTransporter(orvtransport::SocketTransporter::Create()),
        mBytes(bytes),
        mCount(0),
        mStopping(false) {
    mServer = mTransporter->Listen(spec);
    mServer->RegisterSessionStartHandler(
        [](const orvtransport::SessionPtr&) { return orvtransport::TransportError_kNone; });
    mServer->RegisterRequestHandler(
        [](const orvtransport::SessionPtr& session, const orvtransport::BytesPtr& frame) {
          session->Send(frame->data(), frame->size(), orvtransport::SendCompletion());
          return orvtransport::TransportError_kNone;
        });
    for (int i = 0; i < connections; ++i) {
      orvtransport::SessionPtr session = mTransporter->Connect(mServer->GetSpec());
      // The frame's content is not looked at: each frame that comes back counts as one round trip
      // and triggers the next send.
      session->RegisterDataHandler(
          [this](const orvtransport::SessionPtr& from, const orvtransport::BytesPtr&) {
            ++mCount;
            if (!mStopping)
              from->Send(mBytes.data(), mBytes.size(), orvtransport::SendCompletion());
            return orvtransport::TransportError_kNone;
          });
      mSessions.push_back(session);
    }
  }
  // The sessions' handlers point to this object, so the sessions are dropped first, then the
  // server, and the transporter is shut down last.
  ~RawLoad() {
    mSessions.clear();
    mServer.reset();
    mTransporter->Shutdown();
  }
  // One frame per session starts the exchange. Unlike RpcLoad::Run() it does not wait for frames
  // still under way; mStopping only keeps their handlers from sending again.
  std::int64_t Run(std::chrono::duration<double> duration) {
    for (auto& session : mSessions)
      session->Send(mBytes.data(), mBytes.size(), orvtransport::SendCompletion());
    SleepUnlessStopped(duration);
    std::int64_t done = mCount.load();
    mStopping = true;
    return done;
  }
  std::string Spec() const { return mServer->GetSpec(); }

 private:
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;
  std::string mBytes;
  std::atomic<std::int64_t> mCount;
  std::atomic<bool> mStopping;
  orvtransport::ServerPtr mServer;
  std::vector<orvtransport::SessionPtr> mSessions;
};

struct Figure {
  int connections;
  double rpcPerSecond;
  double rawPerSecond;
};

}  // namespace

// Runs the RPC load and the raw load in turn for 1 and then 8 connections, and prints the figures
// only after the servers and the directory are gone. All options are taken before Positionals(),
// which refuses leftovers.
int RunBench(Arguments& arguments) {
  bool self = arguments.Flag("--self");
  bool pretty = arguments.Flag("--pretty");
  // Zero is refused here, which matters because the counts are divided by seconds below.
  double seconds = ParseSeconds("--seconds", arguments.Option("--seconds", "1"));
  ConnectionOptions options;
  options.tls = TakeTlsOptions(arguments);
  // Exactly one SPEC without --self and none with it, so positionals[0] is read only when it
  // exists.
  std::vector<std::string> positionals = arguments.Positionals(self ? 0 : 1, self ? 0 : 1);
  IgnoreBrokenPipe();
  InstallStopSignals();

  // Needed without --self too: for a unix: SPEC the raw server's socket is put here.
  std::string directory = MakeTempDirectory("orvrpc-bench");
  boost::shared_ptr<orvtransport::SocketTransporter> serverTransporter;
  orvtransport::ServerPtr server;
  std::unique_ptr<DemoService> service;
  std::string spec = self ? "unix:" + directory + "/rpc.sock" : positionals[0];
  if (self) {
    serverTransporter = orvtransport::SocketTransporter::Create();
    server = serverTransporter->Listen(spec);
    service.reset(new DemoService(server, ServeSettings()));
  }
  // Only a unix: spec is compared over a Unix socket; tcp: and tls: specs both get loopback TCP.
  const bool unix = spec.compare(0, 5, "unix:") == 0;
  const std::string rawSpec = unix ? "unix:" + directory + "/raw.sock" : "tcp:127.0.0.1:0";
  // The bytes of one request as the client sends them, NUL included.
  const std::string bytes =
      std::string("{\"id\":1000,\"method\":\"echo\",\"params\":[\"ping\"]}") + '\0';
  const std::chrono::duration<double> duration(seconds);

  std::vector<Figure> figures;
  try {
    for (int connections : {1, 8}) {
      // A stop during a load shortens its sleep, and the count is still divided by the full time.
      // Such a figure is too low, but it is never printed, because StopRequested() is checked
      // again before the output.
      if (StopRequested())
        break;
      Figure figure{connections, 0, 0};
      {
        // Each load has its own block, so its connections are closed before the next load starts
        // and the two do not compete.
        RpcLoad load(spec, connections, options);
        figure.rpcPerSecond = static_cast<double>(load.Run(duration)) / seconds;
      }
      {
        RawLoad load(rawSpec, connections, bytes);
        figure.rawPerSecond = static_cast<double>(load.Run(duration)) / seconds;
      }
      figures.push_back(figure);
    }
  } catch (const orvtransport::TransportSetupError& error) {
    throw ConnectError(error.what());
  }
  // Taken down from the user to the base: the service uses the server, and the server belongs to
  // the transporter.
  service.reset();
  server.reset();
  if (serverTransporter)
    serverTransporter->Shutdown();
  std::filesystem::remove_all(directory);
  if (StopRequested()) {
    PrintProblem("bench: interrupted; no figures");
    return StopStatus();
  }

  orvcore::JSONValue results = orvcore::MakeArray();
  for (const Figure& figure : figures) {
    if (pretty) {
      char line[160];
      // The space or "s" keeps both labels equally wide, so the columns of the two lines match.
      std::snprintf(line, sizeof line, "%d connection%s: %10.0f rpc/s  %10.0f raw/s  rpc/raw %.2f",
                    figure.connections, figure.connections == 1 ? " " : "s", figure.rpcPerSecond,
                    figure.rawPerSecond,
                    figure.rawPerSecond > 0 ? figure.rpcPerSecond / figure.rawPerSecond : 0.0);
      PrintLine(line);
      continue;
    }
    orvcore::JSONValue object = orvcore::MakeObject();
    orvcore::serialization::AddToObject(*object, "connections",
                                        orvcore::MakeInt(figure.connections));
    orvcore::serialization::AddToObject(*object, "rpcPerSecond",
                                        orvcore::MakeDouble(figure.rpcPerSecond));
    orvcore::serialization::AddToObject(*object, "rawPerSecond",
                                        orvcore::MakeDouble(figure.rawPerSecond));
    // Below 1 the library is slower than the raw exchange: 20000 rpc/s beside 50000 raw/s gives
    // 0.4. Without raw round trips the ratio is 0 instead of a division by zero.
    orvcore::serialization::AddToObject(
        *object, "ratio",
        orvcore::MakeDouble(figure.rawPerSecond > 0 ? figure.rpcPerSecond / figure.rawPerSecond
                                                    : 0));
    orvcore::AsArray(results)->push_back(object);
  }
  if (!pretty)
    PrintLine(FormatJSON(results, false));
  return 0;
}

}  // namespace orvrpc
