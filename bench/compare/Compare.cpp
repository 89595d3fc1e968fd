// orvcompare — this library between two processes beside the raw socket and
// the peers, measured in one run: each case runs for a short while in every
// round, rounds alternate the cases, and the table shows each case's median.
//
//   orvcompare [--rounds N] [--seconds S] [--filter TEXT]
//
// --filter keeps the cases whose name holds TEXT ("unix, 1 " for the raw
// baseline and this library beside it), or is TEXT after a leading '=';
// "memory" runs the memory figures only, "sweep" the size and connection
// sweeps only.
// The tls: cases are measured against this library over tcp: (their
// certificates are made for the run with the openssl command).
//
// The servers are child processes of this program ("orvcompare serve KIND
// SPEC"), started once and ended at the end; the clients run here.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Measure.h"
#include "OrvCases.h"
#include "Peers.h"
#include "RawCases.h"

namespace orvcompare {
namespace {

struct Case {
  std::string name;
  std::string baseline;  // the case its ratio is taken against; empty for none
  bool bytes;            // the rate is bytes per second
  std::function<Result()> run;
  std::vector<Result> results;
  // Run before each of the case's rounds, outside what is counted for it
  // (its CPU time and faults would otherwise be divided among the case's
  // round trips); none when empty.
  std::function<void()> before = {};
};

// The server of a case whose page faults and CPU time are counted, and what
// they came to per round trip in each round; and this process's CPU time (the
// client side) per round trip.
struct Costs {
  int serverPid = 0;
  std::vector<double> serverFaults, serverCpuUs, clientFaults, clientCpuUs;
};

double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Rate(double rate, bool bytes) {
  char text[32];
  if (bytes)
    std::snprintf(text, sizeof text, "%.0f MB/s", rate / 1e6);
  else if (rate >= 1e6)
    std::snprintf(text, sizeof text, "%.2fM/s", rate / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1fk/s", rate / 1e3);
  return text;
}

int Serve(const std::string& kind, const std::string& spec) {
  if (kind == "raw")
    return ServeRaw(spec);
  if (kind == "sink")
    return ServeSink(spec);
  if (kind == "orv")
    return ServeOrv(spec);
  if (kind == "grpc")
    return ServeGrpc(spec.substr(std::strlen("grpc-unix:")));
  if (kind == "jsonrpc")
    return ServeJsonRpc(std::stoi(spec.substr(spec.rfind(':') + 1)));
  std::fprintf(stderr, "orvcompare: unknown server kind %s\n", kind.c_str());
  return 2;
}

int Compare(int rounds, double seconds, const std::string& filter) {
  // Below the ephemeral range (32768 up), where the clients' own ports come from.
  const int base = 20000 + static_cast<int>(::getpid() % 10000) * 4 % 12000;
  const std::string rawUnix = UnixSpec("raw"), orvUnix = UnixSpec("orv");
  const std::string orvFresh = UnixSpec("fresh");  // serves the 1 MiB case only
  const std::string rawTcp = TcpSpec(base), orvTcp = TcpSpec(base + 1);
  const std::string orvTls = "tls:" + TcpSpec(base + 3).substr(4);
  const std::string tlsDir = MakeTlsCertificates();
  const std::string grpcPath = "/tmp/orvcompare." + std::to_string(::getpid()) + ".grpc.sock";
  const int jsonRpcPort = base + 2;
  std::vector<std::unique_ptr<Child> > servers;
  servers.emplace_back(new Child("raw", rawUnix));
  const int rawUnixPid = servers.back()->Pid();
  servers.emplace_back(new Child("raw", rawTcp));
  servers.emplace_back(new Child("orv", orvUnix));
  const int orvUnixPid = servers.back()->Pid();
  servers.emplace_back(new Child("orv", orvTcp));
  servers.emplace_back(new Child("orv", orvFresh));
  const int orvFreshPid = servers.back()->Pid();
  if (!tlsDir.empty())
    servers.emplace_back(new Child("orv", orvTls));
  if (HaveGrpc())
    servers.emplace_back(new Child("grpc", "grpc-unix:" + grpcPath));
  if (HaveJsonRpc())
    servers.emplace_back(new Child("jsonrpc", TcpSpec(jsonRpcPort)));

  const std::size_t kLarge = 1u << 20;
  std::vector<Case> cases = {
      {"raw unix, 1 connection", "", false, [&] { return RawPingPong(rawUnix, 1, seconds); }, {}},
      {"raw tcp, 1 connection", "", false, [&] { return RawPingPong(rawTcp, 1, seconds); }, {}},
      {"raw unix, 8 connections", "", false, [&] { return RawPingPong(rawUnix, 8, seconds); }, {}},
      {"raw tcp, 8 connections", "", false, [&] { return RawPingPong(rawTcp, 8, seconds); }, {}},
      {"raw unix, 64 in flight", "", false, [&] { return RawPipelined(rawUnix, 64, seconds); }, {}},
      {"raw unix, 64 in flight, resent as they come", "raw unix, 64 in flight", false,
       [&] { return RawPipelinedOnRead(rawUnix, 64, seconds); }, {}},
      {"raw unix, 1 MiB echo", "", true, [&] { return RawLarge(rawUnix, kLarge, seconds); }, {}},
      {"orvmarshal unix, 1 connection", "raw unix, 1 connection", false,
       [&] { return OrvChained(orvUnix, 1, seconds); }, {}},
      {"orvmarshal tcp, 1 connection", "raw tcp, 1 connection", false,
       [&] { return OrvChained(orvTcp, 1, seconds); }, {}},
      {"orvmarshal unix, 1 connection, host thread waits", "raw unix, 1 connection", false,
       [&] { return OrvSync(orvUnix, seconds); }, {}},
      {"orvmarshal unix, 1 connection, Call waits", "raw unix, 1 connection", false,
       [&] { return OrvCallWaits(orvUnix, seconds); }, {}},
      {"orvmarshal unix, 8 connections", "raw unix, 8 connections", false,
       [&] { return OrvChained(orvUnix, 8, seconds); }, {}},
      {"orvmarshal tcp, 8 connections", "raw tcp, 8 connections", false,
       [&] { return OrvChained(orvTcp, 8, seconds); }, {}},
      {"orvmarshal unix, 64 in flight", "raw unix, 64 in flight", false,
       [&] { return OrvPipelined(orvUnix, 64, seconds); }, {}},
      // The server has just served small messages, as a host's would.
      {"orvmarshal unix, 1 MiB echo", "raw unix, 1 MiB echo", true,
       [&] { return OrvLarge(orvUnix, kLarge, seconds); }, {},
       [&] { OrvSmallLoad(orvUnix, 0.1); }},
      {"orvmarshal unix, 1 MiB echo, fresh server", "raw unix, 1 MiB echo", true,
       [&] { return OrvLarge(orvFresh, kLarge, seconds); }, {}},
      {"orvmarshal tcp, 64 in flight", "raw unix, 64 in flight", false,
       [&] { return OrvPipelined(orvTcp, 64, seconds); }, {}},
      {"orvmarshal tcp, connect + 1 call", "", false,
       [&] { return OrvConnects(orvTcp, seconds); }, {}},
  };
  if (!tlsDir.empty()) {
    // TLS beside plain TCP: the ratio is to this library over tcp:.
    cases.push_back({"orvmarshal tls, 1 connection", "orvmarshal tcp, 1 connection", false,
                     [&] { return OrvChained(orvTls, 1, seconds); }, {}});
    cases.push_back({"orvmarshal tls, 8 connections", "orvmarshal tcp, 8 connections", false,
                     [&] { return OrvChained(orvTls, 8, seconds); }, {}});
    cases.push_back({"orvmarshal tls, 64 in flight", "orvmarshal tcp, 64 in flight", false,
                     [&] { return OrvPipelined(orvTls, 64, seconds); }, {}});
    cases.push_back({"orvmarshal tls, 1 MiB echo", "orvmarshal unix, 1 MiB echo", true,
                     [&] { return OrvLarge(orvTls, kLarge, seconds); }, {}});
    cases.push_back({"orvmarshal tls, handshake + 1 call", "orvmarshal tcp, connect + 1 call",
                     false, [&] { return OrvConnects(orvTls, seconds); }, {}});
  }
  if (HaveGrpc()) {
    cases.push_back({"gRPC unix, 1 channel", "raw unix, 1 connection", false,
                     [&] { return GrpcCalls(grpcPath, 1, seconds, EchoArgument()); }, {}});
    cases.push_back({"gRPC unix, 8 channels", "raw unix, 8 connections", false,
                     [&] { return GrpcCalls(grpcPath, 8, seconds, EchoArgument()); }, {}});
    cases.push_back({"gRPC unix, 64 in flight", "raw unix, 64 in flight", false,
                     [&] { return GrpcPipelined(grpcPath, 64, seconds); }, {}});
    cases.push_back({"gRPC unix, 1 MiB echo", "raw unix, 1 MiB echo", true,
                     [&] {
                       Result result = GrpcCalls(grpcPath, 1, seconds, std::string(kLarge, 'x'));
                       result.rate *= static_cast<double>(kLarge);
                       return result;
                     },
                     {}});
  }
  if (HaveJsonRpc()) {
    cases.push_back({"libjson-rpc-cpp http, 1 connection", "raw tcp, 1 connection", false,
                     [&] { return JsonRpcCalls(jsonRpcPort, 1, seconds); }, {}});
    cases.push_back({"libjson-rpc-cpp http, 8 connections", "raw tcp, 8 connections", false,
                     [&] { return JsonRpcCalls(jsonRpcPort, 8, seconds); }, {}});
  }
  // How the cost grows with the work: by message size at one connection
  // (bytes per second), and by connections at ~100 bytes.
  const std::vector<std::size_t> sizes = {100, 1000, 10000, 100000, 1u << 20, 4u << 20, 16u << 20};
  for (std::size_t size : sizes) {
    char label[32];
    if (size >= (1u << 20))
      std::snprintf(label, sizeof label, "%zu MiB", size >> 20);
    else
      std::snprintf(label, sizeof label, "%zu B", size);
    const std::string raw = std::string("sweep raw unix, ") + label;
    cases.push_back({raw, "", true, [&, size] { return RawLarge(rawUnix, size, seconds); }, {}});
    cases.push_back({std::string("sweep orvmarshal unix, ") + label, raw, true,
                     [&, size] { return OrvLarge(orvUnix, size, seconds); }, {}});
  }
  for (int connections : {1, 2, 4, 8, 16, 32, 64}) {
    const std::string suffix =
        std::to_string(connections) + (connections == 1 ? " connection" : " connections");
    const std::string raw = "sweep raw unix, " + suffix;
    cases.push_back(
        {raw, "", false, [&, connections] { return RawPingPong(rawUnix, connections, seconds); }, {}});
    cases.push_back({"sweep orvmarshal unix, " + suffix, raw, false,
                     [&, connections] { return OrvChained(orvUnix, connections, seconds); }, {}});
    // The server alone: the raw cases' client (a blocking thread per
    // connection) calls this library's server.
    cases.push_back({"sweep orvmarshal unix server alone, " + suffix, raw, false,
                     [&, connections] {
                       return RawCalls(orvUnix, connections, seconds, EchoRequestText());
                     },
                     {}});
  }
  // The server's page faults and CPU are counted for the unix: cases of
  // this library and the raw socket.
  std::map<std::string, Costs> costs;
  for (const Case& c : cases) {
    if (c.name.find("orvmarshal unix") != std::string::npos)
      costs[c.name].serverPid =
          c.name.find("fresh server") != std::string::npos ? orvFreshPid : orvUnixPid;
    else if (c.name.find("raw unix") != std::string::npos)
      costs[c.name].serverPid = rawUnixPid;
  }
  if (!filter.empty()) {
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) {
                                 return filter[0] == '=' ? c.name != filter.substr(1)
                                                         : c.name.find(filter) == std::string::npos;
                               }),
                cases.end());
  }

  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d/%d\n", round + 1, rounds);
    // Alternate the order too, so no case always follows the same one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Case& c = cases[round % 2 == 0 ? i : cases.size() - 1 - i];
      Costs& counted = costs[c.name];
      if (c.before)
        c.before();
      const int server = counted.serverPid;
      const std::uint64_t faults = server > 0 ? MinorFaults(server) : 0;
      const std::uint64_t serverCpu = server > 0 ? CpuNanoseconds(server) : 0;
      const int self = static_cast<int>(::getpid());
      const std::uint64_t clientFaults = MinorFaults(self);
      const std::uint64_t clientCpu = CpuNanoseconds(self);
      c.results.push_back(c.run());
      const double trips = static_cast<double>(c.results.back().trips);
      if (trips > 0) {
        counted.clientCpuUs.push_back(static_cast<double>(CpuNanoseconds(self) - clientCpu) / 1e3 /
                                      trips);
        counted.clientFaults.push_back(static_cast<double>(MinorFaults(self) - clientFaults) /
                                       trips);
        if (server > 0) {
          counted.serverFaults.push_back(static_cast<double>(MinorFaults(server) - faults) / trips);
          counted.serverCpuUs.push_back(
              static_cast<double>(CpuNanoseconds(server) - serverCpu) / 1e3 / trips);
        }
      }
    }
  }

  std::map<std::string, double> medians;
  for (const Case& c : cases) {
    std::vector<double> rates;
    for (const Result& r : c.results)
      rates.push_back(r.rate);
    medians[c.name] = Median(rates);
  }
  // The costs per round trip: the server's minor page faults and CPU time
  // in microseconds, and this side's (all its threads).
  std::printf("%-50s %12s %9s %9s %8s %9s %9s %9s %9s\n", "case (payload ~100 bytes)", "median",
              "p50 us", "p99 us", "vs base", "srv flt", "srv us", "cli flt", "cli us");
  for (const Case& c : cases) {
    std::vector<double> p50, p99;
    bool ok = true;
    for (const Result& r : c.results) {
      p50.push_back(r.p50Us);
      p99.push_back(r.p99Us);
      ok = ok && r.ok;
    }
    char ratio[16] = "";
    if (!c.baseline.empty() && medians[c.baseline] > 0)
      std::snprintf(ratio, sizeof ratio, "%.2f", medians[c.name] / medians[c.baseline]);
    const Costs& cost = costs[c.name];
    const auto column = [](const std::vector<double>& values, char (&text)[16]) {
      text[0] = '\0';
      if (!values.empty())
        std::snprintf(text, sizeof text, values[0] < 10 ? "%.2f" : "%.1f", Median(values));
      return text;
    };
    char serverFaults[16], serverCpu[16], clientFaults[16], clientCpu[16];
    std::printf("%-50s %12s %9.1f %9.1f %8s %9s %9s %9s %9s%s\n", c.name.c_str(),
                Rate(medians[c.name], c.bytes).c_str(), Median(p50), Median(p99), ratio,
                column(cost.serverFaults, serverFaults), column(cost.serverCpuUs, serverCpu),
                column(cost.clientFaults, clientFaults), column(cost.clientCpuUs, clientCpu),
                ok ? "" : "  (errors)");
  }
  const auto versus = [&](const char* ours, const char* theirs) {
    if (medians.count(ours) && medians.count(theirs) && medians[theirs] > 0)
      std::printf("%-50s %.2fx\n", (std::string(ours) + " / " + theirs).c_str(),
                  medians[ours] / medians[theirs]);
  };
  std::printf("\n");
  versus("orvmarshal unix, 1 connection", "gRPC unix, 1 channel");
  versus("orvmarshal unix, 1 connection, host thread waits", "gRPC unix, 1 channel");
  versus("orvmarshal unix, 8 connections", "gRPC unix, 8 channels");
  versus("orvmarshal unix, 64 in flight", "gRPC unix, 64 in flight");
  versus("orvmarshal unix, 1 MiB echo", "gRPC unix, 1 MiB echo");
  versus("orvmarshal unix, 1 MiB echo", "orvmarshal unix, 1 MiB echo, fresh server");
  versus("orvmarshal tcp, 1 connection", "libjson-rpc-cpp http, 1 connection");
  versus("orvmarshal tcp, 8 connections", "libjson-rpc-cpp http, 8 connections");

  if (filter.empty() || filter == "memory") {
    // Memory on a fresh server, after its first session has warmed it.
    const std::string memorySpec = UnixSpec("memory");
    Child fresh("orv", memorySpec);
    const int warm = ConnectRaw(memorySpec);
    const IdleSessionMemory perSession = MemoryPerIdleSession(fresh.Pid(), memorySpec, 1000);
    if (warm >= 0)
      ::close(warm);
    const std::string sinkSpec = UnixSpec("sink");
    Child sink("sink", sinkSpec);
    const double perRequest = MemoryPerPendingRequest(sinkSpec, 100000);
    std::printf("\nserver memory per idle session (1,000 sessions beside 1,000 open, fresh server): "
                "%.0f bytes (the first 1,000: %.0f, with each reactor thread's first use)\n",
                perSession.next, perSession.first);
    std::printf("client memory per pending request (100,000 pending): %.0f bytes\n", perRequest);
    const std::size_t kPeakBytes = 1u << 20;
    const std::string peakSpec = UnixSpec("peak");
    Child peakServer("orv", peakSpec);
    const PeakMemory peak = PeakForOneEcho(peakServer.Pid(), peakSpec, kPeakBytes);
    std::printf("peak memory for one 1 MiB string echoed (fresh processes, above what each "
                "held before): server %.2fx, client %.2fx its size\n",
                peak.server / kPeakBytes, peak.client / kPeakBytes);
  }
  if (!tlsDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tlsDir, ignored);  // the servers read their files at start
  }
  return 0;
}

}  // namespace
}  // namespace orvcompare

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0)
    return orvcompare::Serve(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "peak") == 0)
    return orvcompare::RunPeakClient(argv[2], std::strtoull(argv[3], nullptr, 10),
                                     std::atoi(argv[4]));
  int rounds = 5;
  double seconds = 0.5;
  std::string filter;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--filter") == 0)
      filter = argv[i + 1];
  }
  try {
    return orvcompare::Compare(rounds, seconds, filter);
  } catch (const std::exception& error) {
    // The servers started so far are ended on the way out.
    std::fprintf(stderr, "orvcompare: %s\n", error.what());
    return 1;
  }
}
