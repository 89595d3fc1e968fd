// The restart soak: server processes restarted over and over (SIGKILL, and
// SIGTERM, on which they drain), listening themselves or on a socket this
// process holds across the restarts (fd:), while reconnecting clients in
// this process keep requests in flight (each waiting for ready, within 10 s)
// and a probe makes requests that do not wait whenever its client is down.
//
// Checked: every request ends exactly once, with its own token when
// answered and with -10001 and a reason when failed; none is still pending
// when its clients close (no hung call). Measured: how long after the new
// server said "listening" a request made while it was down was answered,
// and how long a request that does not wait took to fail while down.
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Process.h"
#include "Soak.h"
#include "orvcore/JSON.h"
#include "orvmarshal/ReconnectingClient.h"

namespace orvsoak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 3;
constexpr int kThreadsPerClient = 2;
constexpr int kWindow = 8;  // requests in flight per thread

struct Mode {
  const char* name;
  bool handedOver;  // fd:
  bool kill;        // SIGKILL, else SIGTERM
};
const Mode kModes[] = {
    {"fd: SIGKILL", true, true},
    {"fd: SIGTERM", true, false},
    {"own SIGKILL", false, true},
    {"own SIGTERM", false, false},
};

// One request's life, as the callbacks saw it.
struct Record {
  std::string token;
  Clock::time_point sent;
  Clock::time_point ended;
  int ends = 0;
  bool answered = false;
  bool rightAnswer = false;
  std::int32_t code = 0;
  std::string reason;
};

// Every request of a phase, by request ID.
class Ledger {
 public:
  void Sent(std::int64_t id, const std::string& token, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mRecords
    Record& record = mRecords[id];
    record.token = token;
    record.sent = at;
  }
  // The ID is known only once the send returned; an end may come first.
  void Ended(std::int64_t id, bool answered, const std::string& value, std::int32_t code,
             const std::string& reason) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);  // guards mRecords
    Record& record = mRecords[id];
    ++record.ends;
    record.ended = now;
    record.answered = answered;
    record.rightAnswer = answered && value == record.token;
    if (answered && record.token.empty())
      mEarly[id] = value;  // checked once the token is in
    record.code = code;
    record.reason = reason;
  }
  std::map<std::int64_t, Record> Take() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mRecords
    for (const auto& early : mEarly) {
      Record& record = mRecords[early.first];
      record.rightAnswer = early.second == record.token;
    }
    return mRecords;
  }

 private:
  std::mutex mMutex;  // guards mRecords, mEarly
  std::map<std::int64_t, Record> mRecords;
  std::map<std::int64_t, std::string> mEarly;  // answered before Sent was told
};

orvcore::JSONValue Echo(const std::string& token) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(orvcore::MakeString(token));
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("echo"));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());  // the library's own texts are ASCII
}

// A listening socket for spec ("unix:PATH" or "tcp:127.0.0.1:PORT") that a
// child inherits; raises when it cannot be made.
int HeldListeningSocket(const std::string& spec) {
  int fd = -1;
  if (spec.rfind("unix:", 0) == 0) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, spec.c_str() + 5, sizeof address.sun_path - 1);
    ::unlink(address.sun_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + spec);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + spec);
  }
  if (::listen(fd, 128) != 0)
    throw std::runtime_error("cannot listen on " + spec);
  return fd;
}

std::unique_ptr<orvrpc::ChildProcess> StartServer(const std::string& self,
                                                  const std::string& listen) {
  orvrpc::ChildOptions options;
  options.argv = {self, "serve", listen};
  options.captureStdout = true;
  std::unique_ptr<orvrpc::ChildProcess> server(new orvrpc::ChildProcess(options));
  std::string line;
  // A restarted server may find its TCP port still held a moment.
  if (!server->ReadStdoutLine(line, std::chrono::seconds(10)) ||
      line.compare(0, 10, "listening ") != 0)
    return nullptr;
  return server;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string Percentiles(std::vector<double> values) {
  if (values.empty())
    return "none";
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  char text[160];
  std::snprintf(text, sizeof text, "n=%zu p50=%.2f p99=%.2f max=%.2f ms", values.size(),
                at(0.50), at(0.99), values.back());
  return text;
}

// Cycles of one mode; returns false when a check failed.
bool RunPhase(const std::string& self, const std::string& spec, const Mode& mode, int cycles,
              unsigned seed, std::chrono::milliseconds cap) {
  int held = -1;
  std::string listen = spec;
  if (mode.handedOver) {
    held = HeldListeningSocket(spec);
    listen = "fd:" + std::to_string(held);
  }
  std::unique_ptr<orvrpc::ChildProcess> server = StartServer(self, listen);
  if (!server)
    throw std::runtime_error(std::string("the server did not start (") + mode.name + ")");

  orvmarshal::ReconnectSettings settings;
  settings.maxBackoff = cap;
  std::vector<boost::shared_ptr<orvmarshal::ReconnectingClient> > clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(boost::make_shared<orvmarshal::ReconnectingClient>(spec, settings));
  auto probe = boost::make_shared<orvmarshal::ReconnectingClient>(spec, settings);
  probe->Connect();

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    for (int t = 0; t < kThreadsPerClient; ++t) {
      threads.emplace_back([&, c, t] {
        // Shared with the callbacks, which may outlive the thread.
        struct Window {
          std::mutex mMutex;  // guards mInFlight
          std::condition_variable mRoom;
          int mInFlight = 0;
        };
        auto window = std::make_shared<Window>();
        std::int64_t n = 0;
        while (!stop.load()) {
          {
            std::unique_lock<std::mutex> lock(window->mMutex);
            window->mRoom.wait_for(lock, std::chrono::milliseconds(50),
                                   [&] { return window->mInFlight < kWindow; });
            if (window->mInFlight >= kWindow)
              continue;
            ++window->mInFlight;
          }
          const std::string token = std::to_string(c) + "." + std::to_string(t) + "." +
                                    std::to_string(++n);
          auto done = [window] {
            std::lock_guard<std::mutex> lock(window->mMutex);
            --window->mInFlight;
            window->mRoom.notify_one();
          };
          orvmarshal::SendOptions wait;
          wait.waitUntil = Clock::now() + std::chrono::seconds(10);
          const Clock::time_point sentAt = Clock::now();
          const std::int64_t sent = clients[static_cast<std::size_t>(c)]->SendRequest(
              Echo(token),
              [&ledger, done](const orvcore::JSONValue& result, std::int64_t requestID) {
                const std::string* text = boost::any_cast<std::string>(result.get());
                ledger.Ended(requestID, true, text ? *text : std::string(), 0, std::string());
                done();
              },
              [&ledger, done](std::int32_t code, const std::u16string& message,
                              std::int64_t requestID) {
                ledger.Ended(requestID, false, std::string(), code, Narrow(message));
                done();
              },
              0, wait);
          if (sent != 0)
            ledger.Sent(sent, token, sentAt);
        }
        std::unique_lock<std::mutex> lock(window->mMutex);
        window->mRoom.wait_for(lock, std::chrono::seconds(30),
                               [&] { return window->mInFlight == 0; });
      });
    }
  }
  // The probe: requests that do not wait, while its client is down.
  std::mutex probeMutex;  // guards failFast
  std::vector<double> failFast;
  std::atomic<std::int64_t> probeAnswered{0};
  std::thread prober([&] {
    while (!stop.load()) {
      if (probe->GetState() != orvmarshal::ConnectionState_kLost) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      const Clock::time_point start = Clock::now();
      auto failedAt = std::make_shared<Clock::time_point>();
      const std::int64_t id = probe->SendRequest(
          Echo("probe"), [&](const orvcore::JSONValue&, std::int64_t) { ++probeAnswered; },
          [failedAt](std::int32_t, const std::u16string&, std::int64_t) {
            *failedAt = Clock::now();
          });
      if (id == 0) {  // failed at once, on this thread: its callback has run
        std::lock_guard<std::mutex> lock(probeMutex);
        failFast.push_back(Milliseconds(*failedAt - start));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The cycles: load for a moment, stop the server, start the next.
  std::mt19937 random(seed);
  std::vector<std::pair<Clock::time_point, Clock::time_point> > outages;  // down, ready
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 25));
    if (mode.kill)
      server->Kill();
    else
      server->Terminate();
    const Clock::time_point down = Clock::now();
    server->Wait(std::chrono::seconds(20));
    server.reset();
    for (int attempt = 0; attempt < 50 && !server; ++attempt)
      server = StartServer(self, listen);
    if (!server)
      throw std::runtime_error(std::string("the server did not restart (") + mode.name + ")");
    outages.emplace_back(down, Clock::now());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  for (std::thread& thread : threads)
    thread.join();
  prober.join();
  probe.reset();
  clients.clear();  // closes them: anything still pending would fail now
  server->Terminate();
  server->Wait(std::chrono::seconds(20));
  if (held >= 0)
    ::close(held);

  // The checks and the figures.
  const std::map<std::int64_t, Record> records = ledger.Take();
  std::int64_t answered = 0, wrong = 0, twice = 0, hung = 0, reasonless = 0, spanned = 0;
  std::map<std::string, std::int64_t> failures;
  std::vector<double> afterReady;
  double longest = 0;
  for (const auto& entry : records) {
    const Record& record = entry.second;
    if (record.ends == 0) {
      ++hung;
      continue;
    }
    twice += record.ends > 1 ? 1 : 0;
    if (record.sent != Clock::time_point())
      longest = std::max(longest, Milliseconds(record.ended - record.sent));
    if (record.answered) {
      ++answered;
      wrong += record.rightAnswer ? 0 : 1;
      // Made while the server was down: answered how long after the server
      // that answered it was ready? (A client whose backoff outlasted a
      // short-lived server is answered by a later one: counted apart.)
      const auto byReady = [](Clock::time_point at,
                              const std::pair<Clock::time_point, Clock::time_point>& o) {
        return at < o.second;
      };
      auto outage = std::upper_bound(outages.begin(), outages.end(), record.sent, byReady);
      if (outage != outages.end() && record.sent >= outage->first) {
        auto answering = std::upper_bound(outages.begin(), outages.end(), record.ended, byReady);
        if (answering != outages.begin())
          --answering;
        // The server takes connections a moment before this process reads
        // its "listening": an answer in that moment counts as 0.
        if (answering < outage)
          answering = outage;
        afterReady.push_back(std::max(0.0, Milliseconds(record.ended - answering->second)));
        spanned += answering != outage ? 1 : 0;
      }
      continue;
    }
    if (record.code != -10001 || record.reason.empty())
      ++reasonless;
    const std::string kind = record.reason.substr(0, record.reason.find(':'));
    ++failures[kind];
  }
  std::printf("%-12s cycles=%d requests=%zu answered=%lld hung=%lld twice=%lld wrong=%lld "
              "reasonless=%lld longest=%.1f ms\n",
              mode.name, cycles, records.size(), static_cast<long long>(answered),
              static_cast<long long>(hung), static_cast<long long>(twice),
              static_cast<long long>(wrong), static_cast<long long>(reasonless), longest);
  for (const auto& failure : failures)
    std::printf("             failed: %lld \"%s\"\n", static_cast<long long>(failure.second),
                failure.first.c_str());
  std::printf("             made while down, answered after ready: %s (%lld through more "
              "than one restart)\n",
              Percentiles(afterReady).c_str(), static_cast<long long>(spanned));
  {
    std::lock_guard<std::mutex> lock(probeMutex);
    std::printf("             fail-fast while down: %s (answered probes: %lld)\n",
                Percentiles(failFast).c_str(), static_cast<long long>(probeAnswered.load()));
  }
  std::fflush(stdout);
  return hung == 0 && twice == 0 && wrong == 0 && reasonless == 0 && answered > 0;
}

}  // namespace

int RunRestartSoak(const std::string& transport, int cycles, std::chrono::milliseconds cap) {
  const std::string self = orvrpc::SelfExecutablePath();
  const std::string directory = orvrpc::MakeTempDirectory("orvsoak-restart");
  // Ports below the ephemeral range, where the clients' own ports come from.
  const int port = 20000 + static_cast<int>(::getpid() % 6000) * 2;
  bool ok = true;
  std::printf("restart soak over %s: %d cycles, backoff cap %lld ms, %d clients x %d threads, "
              "%d in flight each\n",
              transport.c_str(), cycles, static_cast<long long>(cap.count()), kClients,
              kThreadsPerClient, kWindow);
  int index = 0;
  for (const Mode& mode : kModes) {
    const std::string spec =
        transport == "unix"
            ? "unix:" + directory + "/restart" + std::to_string(index) + ".sock"
            : "tcp:127.0.0.1:" + std::to_string(port + index);
    ok = RunPhase(self, spec, mode, cycles / 4, 17u + static_cast<unsigned>(index), cap) && ok;
    ++index;
  }
  std::printf("restart soak over %s: %s\n", transport.c_str(), ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace orvsoak
