// The soak: rounds of client processes against one server process over a
// Unix socket or TCP. Each round starts kClients client processes for the
// round's length and SIGKILLs one of them at a random moment (its
// replacement runs the rest of the round). The early rounds add the faults
// of the server side: a peer that stops reading (round 1) and the server
// SIGKILLed and restarted (rounds 2 and 3). The stalled peer is reported, not
// judged: what the server does with it is the transport's policy; the check
// is that every other client is still served meanwhile. The rest run against the last
// server: memory is read after the first of them (warm-up) and after the
// last. The tallies of the clients that ran to their end are added up and
// checked; killed clients report nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "Soak.h"
#include "SoakSystem.h"

namespace orvsoak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr int kThreadsPerClient = 3;
// Must stay above kChaosRounds: the warm-up reading is taken in round number kChaosRounds, and
// without it the memory check fails.
constexpr int kRounds = 10;
constexpr int kChaosRounds = 4;  // rounds 0..3; round 4 is the warm-up of the last server

// Runs this same executable in "serve" mode and waits up to 10 s for its first line, "listening
// SPEC"; SPEC, the address really bound, goes to actualSpec. Anything else throws, which ends the
// whole soak. spec is last read when argv is built, so both parameters may name the same string.
std::unique_ptr<orvrpc::ChildProcess> StartServer(const std::string& self, const std::string& spec,
                                                  std::string* actualSpec) {
  orvrpc::ChildOptions options;
  options.argv = {self, "serve", spec};
  options.captureStdout = true;
  std::unique_ptr<orvrpc::ChildProcess> server(new orvrpc::ChildProcess(options));
  std::string line;
  if (!server->ReadStdoutLine(line, std::chrono::seconds(10)) ||
      line.compare(0, 10, "listening ") != 0)
    throw std::runtime_error("the soak server did not start: " + line);
  *actualSpec = line.substr(10);
  return server;
}

std::unique_ptr<orvrpc::ChildProcess> StartClient(const std::string& self, const std::string& spec,
                                                  double seconds, unsigned seed) {
  orvrpc::ChildOptions options;
  options.argv = {self, "client", spec, std::to_string(kThreadsPerClient),
                  std::to_string(seconds), std::to_string(seed)};
  options.captureStdout = true;
  return std::unique_ptr<orvrpc::ChildProcess>(new orvrpc::ChildProcess(options));
}

// Waits for a client to end and adds its tally; false when it failed.
bool CollectClient(orvrpc::ChildProcess& client, double seconds, Tally* total) {
  std::string line;
  Tally tally;
  bool reported = false;
  // Counted from this call, not from the client's start: a 6 s round allows 46 s for the tally.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>((seconds + 40) * 1000));
  while (!reported && Clock::now() < deadline) {
    if (!client.ReadStdoutLine(line, std::chrono::milliseconds(500)))
      continue;
    // Lines that do not parse as a tally are skipped, so a client may print other things first.
    reported = Tally::Parse(line, &tally);
  }
  const int status = client.Wait(std::chrono::seconds(10));
  if (!reported) {
    std::fprintf(stderr, "soak: a client ended without its tally (status %d)\n", status);
    // A missing tally counts as a violation, so it fails the final verdict and not just this
    // round's printed line.
    total->Add("violations", 1);
    return false;
  }
  total->Merge(tally);
  return status == 0;
}

}  // namespace

// seconds is the length of all rounds together. Returns 0 when every check passed, 1 when one
// failed and 2 for an unknown transport; a server that does not start leaves as an exception.
int RunSoak(const std::string& transport, double seconds, std::int64_t minRequests) {
  if (transport != "unix" && transport != "tcp") {
    std::fprintf(stderr, "soak: transport must be unix or tcp\n");
    return 2;
  }
  orvrpc::IgnoreBrokenPipe();
  const std::string self = orvrpc::SelfExecutablePath();
  const std::string dir = orvrpc::MakeTempDirectory("orvsoak");
  // TCP port 0 lets the kernel pick a free port; the real one comes back through spec, which every
  // client and restarted server is then given.
  const std::string requested = transport == "unix" ? "unix:" + dir + "/soak.sock" : "tcp:127.0.0.1:0";
  const double roundSeconds = seconds / kRounds;
  // A fixed seed repeats the same client seeds, kill moments and victims in every run, as long as
  // the order and number of draws stay as they are.
  std::mt19937 random(20261223);

  std::string spec;
  std::unique_ptr<orvrpc::ChildProcess> server = StartServer(self, requested, &spec);
  std::printf("soak over %s: %d rounds of %.1f s, %d client processes x %d threads\n",
              spec.c_str(), kRounds, roundSeconds, kClients, kThreadsPerClient);
  Tally total;
  long warmKiB = -1;
  long lastKiB = -1;
  const Clock::time_point started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point roundStart = Clock::now();
    std::vector<std::unique_ptr<orvrpc::ChildProcess> > clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(StartClient(self, spec, roundSeconds, random()));
    std::string faults;

    // One client is SIGKILLed somewhere in the round and replaced.
    const double killAt = roundSeconds * (0.2 + 0.6 * (random() % 1000) / 1000.0);
    // killAt is in seconds, so times 500 is half of it in milliseconds: server faults start
    // halfway to the client kill. With a 6 s round and a draw of 500, killAt is 3.0 s and this
    // sleeps 1500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(killAt * 500)));
    if (round == 1) {
      const long before = ResidentKiB(server->Pid());
      // Blocks this thread while the round's clients keep running, so it can last beyond killAt or
      // even beyond the round.
      const StalledPeerResult stalled = RunStalledPeer(spec, 64 * 1024, 2.0, 20.0, server->Pid());
      total.Add("stalled.requests", stalled.requests);
      total.Add("stalled.closed_by_server", stalled.closedByServer ? 1 : 0);
      // The shift gives whole MiB, rounded down: 5767168 bytes print as 5.
      faults += " stalled-peer(" + std::to_string(stalled.bytes >> 20) + " MiB written in " +
                std::to_string(static_cast<int>(stalled.seconds)) + " s, " +
                (stalled.closedByServer ? "closed by the server" : "left open by the server") +
                ", server " + std::to_string(before) + " -> " + std::to_string(stalled.serverKiB) +
                " KiB while stalled)";
    }
    // Restarts must stay in rounds before kChaosRounds, or the two memory readings would come from
    // different processes.
    if (round == 2 || round == 3) {
      server->Kill();
      server->Wait(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Reuses the address the first server reported, because the running clients were given it at
      // their start and look for the server there.
      server = StartServer(self, spec, &spec);
      total.Add("server.restarts", 1);
      faults += " server-SIGKILL+restart";
    }
    // Time spent on the faults comes off the wait; if they ran past killAt, the client is killed
    // at once.
    const double elapsed = std::chrono::duration<double>(Clock::now() - roundStart).count();
    if (elapsed < killAt)
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>((killAt - elapsed) * 1000)));
    const std::size_t victim = random() % clients.size();
    clients[victim]->Kill();
    clients[victim]->Wait(std::chrono::seconds(10));
    total.Add("clients.killed", 1);
    faults += " client-SIGKILL";
    // Can be negative after a long fault, hence the floor of 0.2 s for the replacement's run.
    const double left =
        roundSeconds - std::chrono::duration<double>(Clock::now() - roundStart).count();
    std::unique_ptr<orvrpc::ChildProcess> replacement =
        StartClient(self, spec, left > 0.2 ? left : 0.2, random());

    // CollectClient stands left of && so that it still runs, and its tally is still added, after
    // an earlier client failed.
    bool ok = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i != victim)
        ok = CollectClient(*clients[i], roundSeconds, &total) && ok;
    }
    ok = CollectClient(*replacement, roundSeconds, &total) && ok;
    // Read once the round's clients have been collected, so each reading is taken at the same
    // point of a round.
    const long kib = ResidentKiB(server->Pid());
    if (round == kChaosRounds)
      warmKiB = kib;
    lastKiB = kib;
    std::printf("round %d: %s, server %ld KiB,%s\n", round, ok ? "ok" : "FAILED", kib,
                faults.c_str());
    std::fflush(stdout);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  server->Terminate();
  const int serverStatus = server->Wait(std::chrono::seconds(20));

  // Built from reported tallies only, so what killed clients sent does not count towards
  // minRequests.
  const std::int64_t requests = total.Get("id.sent") + total.Get("xid.sent");
  std::printf("\n%s\n", total.Line().c_str());
  std::printf("requests %lld (id %lld, xid %lld) in %.1f s: %.0f requests/s\n",
              static_cast<long long>(requests), static_cast<long long>(total.Get("id.sent")),
              static_cast<long long>(total.Get("xid.sent")), wall, requests / wall);
  std::printf("id: %lld results, %lld errors, %lld terminated (-10001), %lld cancelled\n",
              static_cast<long long>(total.Get("id.result")),
              static_cast<long long>(total.Get("id.error")),
              static_cast<long long>(total.Get("id.terminated")),
              static_cast<long long>(total.Get("id.cancelled")));
  std::printf("xid: %lld answers, %lld completed, %lld cancelled, %lld cut by a close, %lld cut by "
              "destroying the client\n",
              static_cast<long long>(total.Get("xid.answers")),
              static_cast<long long>(total.Get("xid.completed")),
              static_cast<long long>(total.Get("xid.cancelled")),
              static_cast<long long>(total.Get("xid.cut_by_close")),
              static_cast<long long>(total.Get("xid.cut_by_destroy")));
  std::printf("pushes %lld, notifications %lld, clients killed %lld, server restarts %lld\n",
              static_cast<long long>(total.Get("pushes")),
              static_cast<long long>(total.Get("notifications")),
              static_cast<long long>(total.Get("clients.killed")),
              static_cast<long long>(total.Get("server.restarts")));
  // Without a warm-up reading growth is 1.0, which fails the check below. From 20000 to 21000 KiB
  // gives 0.05 and passes; 22500 KiB gives 0.125 and fails.
  const double growth = warmKiB > 0 ? static_cast<double>(lastKiB) / warmKiB - 1.0 : 1.0;
  std::printf("server memory: %ld KiB after warm-up, %ld KiB after the last round (%+.1f%%)\n",
              warmKiB, lastKiB, growth * 100.0);

  bool passed = true;
  // Records the failure without returning, so one run prints every check that failed.
  const auto fail = [&passed](const char* what) {
    std::printf("FAILED: %s\n", what);
    passed = false;
  };
  if (total.Get("violations") != 0)
    fail("a client saw a request lost, doubled, out of order or called back after its end");
  // Each id request must end in exactly one of four ways: 1000 sent could be 950 results, 20
  // errors, 25 terminated and 5 cancelled.
  if (total.Get("id.result") + total.Get("id.error") + total.Get("id.terminated") +
          total.Get("id.cancelled") != total.Get("id.sent"))
    fail("the ends of the id requests do not add up to the requests sent");
  if (growth > 0.10)
    fail("server memory grew by more than 10% after the warm-up");
  if (requests < minRequests)
    fail("fewer requests than asked for");
  // Any nonzero status fails the soak, even when all the tallies are right.
  if (serverStatus != 0)
    fail("the server did not end cleanly at SIGTERM");
  std::printf("%s\n", passed ? "soak passed" : "soak FAILED");
  return passed ? 0 : 1;
}

}  // namespace orvsoak
