#include "OrvCases.h"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "RawCases.h"
#include "orvcore/JSON.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"

namespace orvcompare {
namespace {

using orvcore::JSONValue;

class EchoHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    responder.SendGeneralResult(params[0]);
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
};

JSONValue EchoParams(const std::string& argument) {
  JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(orvcore::MakeString(argument));
  return params;
}

// A request of its own around params, which it shares (the client adds
// its "id" to the request, never to the params).
JSONValue EchoRequest(const JSONValue& params) {
  JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("echo"));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

JSONValue EchoRequest(const std::string& argument) {
  return EchoRequest(EchoParams(argument));
}

// ORVCOMPARE_THREADS sets the transport's reactor count on both sides, to
// weigh that setting; unset, the default.
orvtransport::SocketSettings Settings() {
  orvtransport::SocketSettings settings;
  if (const char* threads = std::getenv("ORVCOMPARE_THREADS"))
    settings.threads = static_cast<unsigned>(std::atoi(threads));
  return settings;
}

const char kTlsDirVariable[] = "ORVCOMPARE_TLS_DIR";

// The transport's settings for spec: for tls:, this end's certificate.
orvtransport::SocketSettings SettingsFor(const std::string& spec, bool server) {
  orvtransport::SocketSettings settings = Settings();
  const char* dir = std::getenv(kTlsDirVariable);
  if (spec.rfind("tls:", 0) != 0 || dir == nullptr)
    return settings;
  const std::string who = std::string(dir) + (server ? "/server" : "/client");
  settings.tls.certificateFile = who + ".crt";
  settings.tls.privateKeyFile = who + ".key";
  settings.tls.caFiles = {std::string(dir) + "/ca.crt"};
  return settings;
}

// The client side's transporter, one for plain specs and one for tls:, kept
// for the whole run as a host keeps its own. (A transporter per case made
// each case start on fresh threads whose malloc arenas earlier cases had
// fragmented: the 1 MiB case then faulted in ~1,800 pages a round trip.)
boost::shared_ptr<orvtransport::SocketTransporter> ClientTransporter(const std::string& spec) {
  if (spec.rfind("tls:", 0) == 0) {
    static const auto tls = orvtransport::SocketTransporter::Create(SettingsFor(spec, false));
    return tls;
  }
  static const auto plain = orvtransport::SocketTransporter::Create(SettingsFor(spec, false));
  return plain;
}

// Sends one echo request and waits for its answer on this thread; false
// for an error answer.
bool CallAndWait(orvmarshal::RPCClient& client, const std::string& argument) {
  auto answered = std::make_shared<std::promise<bool> >();
  std::future<bool> future = answered->get_future();
  client.SendRequest(
      EchoRequest(argument), [answered](const JSONValue&, std::int64_t) { answered->set_value(true); },
      [answered](std::int32_t, const std::u16string&, std::int64_t) { answered->set_value(false); });
  return future.get();
}

Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One client that keeps inFlight requests going until the deadline, each
// result sending the next; Wait returns when the last one has come back.
// Its requests share one params array, made once, as a host resending the
// same payload would (the raw and gRPC clients send one request buffer
// again, too): copying the argument into a new value for each request was
// the client's largest copy of a large payload.
class Chain {
 public:
  Chain(const boost::shared_ptr<orvtransport::SocketTransporter>& transporter,
        const std::string& spec, const std::string& argument)
      : mClient(transporter->Connect(spec), u"compare"), mParams(EchoParams(argument)) {}

  void Start(int inFlight, Clock::time_point end, bool timeEach) {
    mEnd = end;
    mTimeEach = timeEach;
    if (timeEach)
      mLatencies.Reserve(1u << 20);
    mOutstanding = inFlight;
    for (int i = 0; i < inFlight; ++i)
      SendOne();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mFinished
    mDone.wait(lock, [this] { return mFinished; });
  }
  std::uint64_t Count() const { return mCount; }
  bool Failed() const { return mFailed; }
  Latencies& Times() { return mLatencies; }

 private:
  // The clock is read as the raw clients read it: for each round trip only
  // when each is timed, otherwise once every kLookEvery answers (a read
  // costs about as much as a tenth of a small message's work here).
  void SendOne() {
    const Clock::time_point sent = mTimeEach ? Clock::now() : Clock::time_point();
    mClient.SendRequest(
        EchoRequest(mParams),
        [this, sent](const JSONValue&, std::int64_t) {
          ++mCount;
          if (!mTimeEach) {
            Next(++mSinceLook % kLookEvery == 0 ? Clock::now() : Clock::time_point());
            return;
          }
          const Clock::time_point now = Clock::now();
          mLatencies.Add(now - sent);
          Next(now);
        },
        [this](std::int32_t, const std::u16string&, std::int64_t) {
          mFailed = true;
          mEnd = Clock::time_point();
          Next(Clock::now());
        });
  }
  // now: the time, or the epoch when the clock was not read (the deadline
  // is then taken as not reached).
  void Next(Clock::time_point now) {
    if (now == Clock::time_point() ? mEnd != Clock::time_point() : now < mEnd) {
      SendOne();
      return;
    }
    if (--mOutstanding == 0) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mFinished
      mFinished = true;
      mDone.notify_all();
    }
  }

  orvmarshal::RPCClient mClient;
  const JSONValue mParams;
  // Touched by the callbacks, which the client's session runs one at a time.
  Clock::time_point mEnd;
  bool mTimeEach = false;
  static constexpr unsigned kLookEvery = 16;
  unsigned mSinceLook = 0;
  Latencies mLatencies;
  std::atomic<std::uint64_t> mCount{0};
  std::atomic<int> mOutstanding{0};
  std::atomic<bool> mFailed{false};
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mFinished = false;  // under mMutex
};

Result RunChains(const std::string& spec, int connections, int inFlight, const std::string& argument,
                 double seconds, bool timeEach) {
  Result result;
  auto transporter = ClientTransporter(spec);
  {
    std::vector<std::unique_ptr<Chain> > chains;
    for (int i = 0; i < connections; ++i)
      chains.emplace_back(new Chain(transporter, spec, argument));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = After(seconds);
    for (auto& chain : chains)
      chain->Start(inFlight, end, timeEach);
    Latencies all;
    std::uint64_t total = 0;
    for (auto& chain : chains) {
      chain->Wait();
      total += chain->Count();
      all.Merge(chain->Times());
      result.ok = result.ok && !chain->Failed();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    result.rate = static_cast<double>(total) / elapsed;
    result.trips = total;
    all.Fill(&result);
  }
  return result;
}

}  // namespace

std::string EchoArgument() {
  // {"id":N,"method":"echo","params":["..."]} plus the NUL: about 100 bytes.
  return std::string(kPayloadBytes - 44, 'x');
}

std::string EchoRequestText() {
  return std::string("{\"id\":1,\"method\":\"echo\",\"params\":[\"") + EchoArgument() + "\"]}" +
         std::string(1, '\0');
}

int ServeOrv(const std::string& spec) {
  orvmarshal::MessageRegistrar::Instance()->Register("echo", boost::make_shared<EchoHandler>());
  auto transporter = orvtransport::SocketTransporter::Create(SettingsFor(spec, true));
  orvmarshal::RPCServer server(transporter->Listen(spec), u"compare");
  for (;;)
    ::pause();
}

Result OrvChained(const std::string& spec, int connections, double seconds) {
  return RunChains(spec, connections, 1, EchoArgument(), seconds, true);
}

void OrvSmallLoad(const std::string& spec, double seconds) {
  RunChains(spec, 8, 8, EchoArgument(), seconds, false);
}

Result OrvPipelined(const std::string& spec, int inFlight, double seconds) {
  return RunChains(spec, 1, inFlight, EchoArgument(), seconds, false);
}

Result OrvLarge(const std::string& spec, std::size_t bytes, double seconds) {
  Result result = RunChains(spec, 1, 1, std::string(bytes, 'x'), seconds, true);
  result.rate *= static_cast<double>(bytes);
  return result;
}

std::string MakeTlsCertificates() {
  char pattern[] = "/tmp/orvcompare.tls.XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return std::string();
  const std::string dir = pattern;
  const std::string command = std::string("sh '") + ORVCOMPARE_CERTIFICATE_SCRIPT + "' '" + dir +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    return std::string();
  ::setenv(kTlsDirVariable, dir.c_str(), 1);
  return dir;
}

Result OrvConnects(const std::string& spec, double seconds) {
  Result result;
  auto transporter = ClientTransporter(spec);
  Latencies latencies;
  latencies.Reserve(1u << 16);
  std::uint64_t done = 0;
  const std::string argument = EchoArgument();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = After(seconds);
  while (Clock::now() < end && result.ok) {
    const Clock::time_point began = Clock::now();
    try {
      orvmarshal::RPCClient client(transporter->Connect(spec), u"compare");
      result.ok = CallAndWait(client, argument);
    } catch (const orvtransport::TransportSetupError&) {
      result.ok = false;
    }
    latencies.Add(Clock::now() - began);
    ++done;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  result.rate = static_cast<double>(done) / elapsed;
  result.trips = done;
  latencies.Fill(&result);
  return result;
}

namespace {

// One client whose host thread makes one round trip after the other with
// callOnce (false: the call failed) until seconds have passed.
Result RunWaiting(const std::string& spec, double seconds,
                  const std::function<bool(orvmarshal::RPCClient&, const std::string&)>& callOnce) {
  Result result;
  auto transporter = ClientTransporter(spec);
  {
    orvmarshal::RPCClient client(transporter->Connect(spec), u"compare");
    Latencies latencies;
    latencies.Reserve(1u << 20);
    std::uint64_t done = 0;
    const std::string argument = EchoArgument();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = After(seconds);
    while (Clock::now() < end) {
      const Clock::time_point sent = Clock::now();
      if (!callOnce(client, argument)) {
        result.ok = false;
        break;
      }
      latencies.Add(Clock::now() - sent);
      ++done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    result.rate = static_cast<double>(done) / elapsed;
    result.trips = done;
    latencies.Fill(&result);
  }
  return result;
}

}  // namespace

Result OrvSync(const std::string& spec, double seconds) {
  return RunWaiting(spec, seconds, CallAndWait);
}

Result OrvCallWaits(const std::string& spec, double seconds) {
  return RunWaiting(spec, seconds, [](orvmarshal::RPCClient& client, const std::string& argument) {
    try {
      orvmarshal::Call(client, "echo", {argument}, std::chrono::seconds(10));
      return true;
    } catch (const orvmarshal::CallError&) {
      return false;
    }
  });
}

IdleSessionMemory MemoryPerIdleSession(int pid, const std::string& spec, int sessions) {
  std::vector<int> fds;
  // Resident bytes once the server has accepted and started every session
  // opened so far (a short pause lets it).
  const auto openMore = [&] {
    for (int i = 0; i < sessions; ++i)
      fds.push_back(ConnectRaw(spec));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return static_cast<double>(ResidentBytes(pid));
  };
  IdleSessionMemory memory;
  const double before = static_cast<double>(ResidentBytes(pid));
  const double first = openMore();
  const double second = openMore();
  for (int fd : fds) {
    if (fd >= 0)
      ::close(fd);
  }
  memory.first = (first - before) / sessions;
  memory.next = (second - first) / sessions;
  return memory;
}

int RunPeakClient(const std::string& spec, std::size_t bytes, int serverPid) {
  auto transporter = ClientTransporter(spec);
  double server = 0;
  double client = 0;
  {
    orvmarshal::RPCClient rpc(transporter->Connect(spec), u"compare");
    if (!CallAndWait(rpc, EchoArgument()))
      return 1;
    // The host's own message is made before: what is measured is what the
    // library and the transport add to carry it there and back.
    const std::string argument(bytes, 'x');
    const JSONValue request = EchoRequest(argument);
    const int self = static_cast<int>(::getpid());
    const std::size_t serverBefore = ResidentBytes(serverPid);
    const std::size_t clientBefore = ResidentBytes(self);
    ResetPeakResident(serverPid);
    ResetPeakResident(self);
    auto answered = std::make_shared<std::promise<bool> >();
    std::future<bool> future = answered->get_future();
    rpc.SendRequest(
        request, [answered](const JSONValue&, std::int64_t) { answered->set_value(true); },
        [answered](std::int32_t, const std::u16string&, std::int64_t) {
          answered->set_value(false);
        });
    if (!future.get())
      return 1;
    server = static_cast<double>(PeakResidentBytes(serverPid)) - static_cast<double>(serverBefore);
    client = static_cast<double>(PeakResidentBytes(self)) - static_cast<double>(clientBefore);
  }
  std::printf("%.0f %.0f\n", server, client);
  return 0;
}

PeakMemory PeakForOneEcho(int pid, const std::string& spec, std::size_t bytes) {
  PeakMemory peak;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
    return peak;  // (the shell's own /proc/self/exe would be the shell)
  const std::string command = std::string("'") + self + "' peak '" + spec + "' " +
                              std::to_string(bytes) + " " + std::to_string(pid);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr)
    return peak;
  if (std::fscanf(out, "%lf %lf", &peak.server, &peak.client) != 2)
    peak = PeakMemory();
  ::pclose(out);
  return peak;
}

double MemoryPerPendingRequest(const std::string& spec, int requests) {
  auto transporter = ClientTransporter(spec);
  double perRequest = 0;
  {
    orvmarshal::RPCClient client(transporter->Connect(spec), u"compare");
    // The first requests warm the allocator's pools.
    const std::string argument = "x";
    for (int i = 0; i < 1000; ++i)
      client.SendRequest(EchoRequest(argument), orvmarshal::ResultCallback(),
                         orvmarshal::ErrorCallback());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = mallinfo2().uordblks;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < requests; ++i)
      ids.push_back(client.SendRequest(EchoRequest(argument), orvmarshal::ResultCallback(),
                                       orvmarshal::ErrorCallback()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sends are written
    const std::size_t after = mallinfo2().uordblks;
    perRequest = (static_cast<double>(after) - static_cast<double>(before)) / requests -
                 static_cast<double>(sizeof(std::int64_t));  // this side's own list of IDs
  }
  return perRequest;
}

}  // namespace orvcompare
