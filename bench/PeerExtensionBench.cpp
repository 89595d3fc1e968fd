// What the wire extension promises, measured between two socket
// transporters over a Unix socket (as two processes would meet):
// - CancelLatency: from CancelRequest on the client to the OnCancel
//   callback of the server's handler; p50 and p99 over the iterations.
// - StoppedPeerNoticed: from the moment a server that announced heartbeats
//   stops (it reads and sends nothing more) to the failure of the client's
//   pending request with -10001, for a peer timeout of 1 s and of the
//   default 20 s (interval 250 ms and the default 10 s).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"

namespace {

using Clock = std::chrono::steady_clock;

// The process id keeps parallel runs apart and what keeps the benchmarks of one process apart:
// "cancel" in process 4711 gives /tmp/orvextbench.4711.cancel.sock.
std::string SocketPath(const char* what) {
  return "/tmp/orvextbench." + std::to_string(::getpid()) + "." + what + ".sock";
}

// Parks every request and notes when its cancel arrived.
class ParkingHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder, const orvcore::JSONArray&) const override {
    // Registered before the request is parked, so once WaitParked() returns, the callback is in
    // place and a cancel can be timed. It also comes before this thread takes mMutex, which the
    // callback locks itself.
    responder.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mCancelledAt
      mCancelledAt = Clock::now();
      mChanged.notify_all();
    });
    std::lock_guard<std::mutex> lock(mMutex);  // guards mParked
    // The copy outlives this call, whose responder is only a reference; nothing is answered here,
    // so the request stays pending until it is cancelled.
    mParked.push_back(responder);
    mChanged.notify_all();
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }

  // Counts every request parked since the last Clear(), cancelled ones included, so the caller
  // passes a running total: 1 in the first iteration, 2 in the second.
  void WaitParked(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mParked
    mChanged.wait(lock, [&] { return mParked.size() >= count; });
  }
  // mCancelledAt still holds the time of the previous cancel, so a plain "was cancelled" test
  // would return at once. Comparing with after, taken just before the cancel is sent, rejects that
  // older time. This works for one outstanding cancel at a time.
  Clock::time_point WaitCancelled(Clock::time_point after) const {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mCancelledAt
    mChanged.wait(lock, [&] { return mCancelledAt >= after; });
    return mCancelledAt;
  }
  void Clear() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mParked
    mParked.clear();
  }

 private:
  // HandleRequest() is const in the interface, so all state it changes has to be mutable.
  mutable std::mutex mMutex;  // guards mParked, mCancelledAt
  mutable std::condition_variable mChanged;
  mutable std::vector<orvmarshal::Responder> mParked;
  mutable Clock::time_point mCancelledAt{};
};

void CancelLatency(benchmark::State& state) {
  auto handler = boost::make_shared<ParkingHandler>();
  orvmarshal::MessageRegistrar::Instance()->Register("park", handler);
  const std::string spec = "unix:" + SocketPath("cancel");
  auto serverSide = orvtransport::SocketTransporter::Create();
  auto clientSide = orvtransport::SocketTransporter::Create();
  {
    auto server = boost::make_shared<orvmarshal::RPCServer>(serverSide->Listen(spec), u"bench");
    auto client = boost::make_shared<orvmarshal::RPCClient>(clientSide->Connect(spec), u"bench");
    // The feature is only known some time after Connect(), so the loop polls for it; no iteration
    // starts before the client sees that its peer supports cancelling.
    while (!client->PeerHasFeature(orvmarshal::kFeatureCancel))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> micros;
    std::size_t parked = 0;
    for (auto _ : state) {
      const std::int64_t id = client->SendRequest(
          orvcore::serialization::JSONParse(R"({"method":"park","params":[]})"), {}, {});
      handler->WaitParked(++parked);
      // Taken after the request is parked and before the cancel is sent, so the way of the request
      // itself is not part of the latency.
      const Clock::time_point start = Clock::now();
      client->CancelRequest(id, false);
      const Clock::time_point reached = handler->WaitCancelled(start);
      const double us = std::chrono::duration<double, std::micro>(reached - start).count();
      micros.push_back(us);
      // Manual time is given in seconds: 50 us is passed as 0.00005.
      state.SetIterationTime(us / 1e6);
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
      state.counters["p50_us"] = micros[micros.size() / 2];
      // The index needs the sorted order above. With 2000 samples p50 is element 1000 and p99
      // element 1980; with a single sample both are element 0.
      state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
      state.counters["max_us"] = micros.back();
    }
    // The handler lives until the end of the function, so without this the parked responders would
    // outlast the server and client, which go at the closing brace, and the shutdown of both
    // transporters.
    handler->Clear();
  }
  orvmarshal::MessageRegistrar::Instance()->UnRegister("park");
  serverSide->Shutdown();
  clientSide->Shutdown();
}
BENCHMARK(CancelLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A server that answers the hello, announcing heartbeats at interval, and
// then neither reads nor sends: a stopped process.
class StoppedServer {
 public:
  // Binds and listens before returning, so a client can connect to Spec() at once while the thread
  // is still on its way to accept(). The unlink comes first because bind() fails on an existing
  // path, and each iteration uses the same one.
  StoppedServer(const std::string& path, std::chrono::milliseconds interval) : mPath(path) {
    ::unlink(mPath.c_str());
    mListener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mPath.c_str(), sizeof address.sun_path - 1);
    ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(mListener, 1);
    mThread = std::thread([this, interval] {
      mPeer = ::accept(mListener, nullptr, nullptr);
      char header[4];
      // A frame is a 4-byte length followed by that many bytes. MSG_WAITALL makes recv() wait for
      // the whole count instead of returning the first part.
      if (::recv(mPeer, header, 4, MSG_WAITALL) != 4)
        return;
      std::uint32_t length = 0;
      std::memcpy(&length, header, 4);  // little-endian hosts only, as the bench machines
      std::string body(length, '\0');
      ::recv(mPeer, &body[0], length, MSG_WAITALL);
      // For 250 ms the body ends in "heartbeat":250}} and one NUL, which counts in the frame
      // length. The NUL is added as std::string(1, '\0') because appending a literal "\0" would
      // add nothing.
      const std::string answer = R"({"id":0,"result":{"features":["heartbeat"],"heartbeat":)" +
                                 std::to_string(interval.count()) + "}}" + std::string(1, '\0');
      const std::uint32_t size = static_cast<std::uint32_t>(answer.size());
      std::string frame(reinterpret_cast<const char*>(&size), 4);
      frame += answer;
      ::send(mPeer, frame.data(), frame.size(), MSG_NOSIGNAL);
      // The thread ends here but leaves mPeer open until the destructor, so the client meets
      // silence and not a closed connection, which it could notice at once.
      mStoppedAt.set_value(Clock::now());  // from here on: silence
    });
  }
  // The join must come first: the thread writes mPeer and uses both sockets. It returns only after
  // accept() has, so a client must have connected.
  ~StoppedServer() {
    mThread.join();
    if (mPeer >= 0)
      ::close(mPeer);
    ::close(mListener);
    ::unlink(mPath.c_str());
  }
  std::string Spec() const { return "unix:" + mPath; }
  // May be called once per object; a second get_future() on the same promise throws.
  std::future<Clock::time_point> StoppedAt() { return mStoppedAt.get_future(); }

 private:
  std::string mPath;
  int mListener = -1;
  int mPeer = -1;
  std::promise<Clock::time_point> mStoppedAt;
  std::thread mThread;
};

void StoppedPeerNoticed(benchmark::State& state) {
  orvmarshal::ExtensionSettings settings;
  settings.peerTimeout = std::chrono::milliseconds(state.range(0));
  settings.heartbeatInterval = std::chrono::milliseconds(state.range(1));
  std::vector<double> seconds;
  for (auto _ : state) {
    // The server announces the same interval that the client is configured with.
    StoppedServer stopped(SocketPath("stopped"), settings.heartbeatInterval);
    std::future<Clock::time_point> stoppedAt = stopped.StoppedAt();
    auto transporter = orvtransport::SocketTransporter::Create();
    // Declared before the client, so it is still alive whenever the client's failure callback,
    // which holds a reference to it, can run.
    std::promise<Clock::time_point> failedAt;
    {
      auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(stopped.Spec()),
                                                              u"bench", settings);
      client->SendRequest(orvcore::serialization::JSONParse(R"({"method":"slow","params":[]})"),
                          {}, [&failedAt](std::int32_t, const std::u16string&, std::int64_t) {
                            failedAt.set_value(Clock::now());
                          });
      const double s =
          std::chrono::duration<double>(failedAt.get_future().get() - stoppedAt.get()).count();
      seconds.push_back(s);
      state.SetIterationTime(s);
    }
    transporter->Shutdown();
  }
  if (!seconds.empty())
    state.counters["worst_s"] = *std::max_element(seconds.begin(), seconds.end());
}
// The arguments are peer timeout and heartbeat interval in milliseconds. An iteration has to wait
// for the timeout, so the counts are fixed and small: 10 of about 1 s here, 2 of about 20 s below.
BENCHMARK(StoppedPeerNoticed)
    ->UseManualTime()
    ->Args({1000, 250})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StoppedPeerNoticed)
    ->UseManualTime()
    ->Args({20000, 10000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
