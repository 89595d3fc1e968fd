// DemoService — the demo methods of `orvrpc serve` over one transport Server.
//
//   echo  [x]        answered with x
//   add   [a, b]     answered with a + b (integers)
//   count [n]        "xid": answered n times with 1..n, one answer per interval
//   fail  []         throws, so the caller gets -10000
//   sleep [ms]       answered with ms after ms milliseconds
//   note  [x]        a notification; remembered
//   notes []         answered with the notes remembered, oldest first
// and, with a push interval, a push {"method":"tick","params":[n]} to every
// open session every interval; the method list (orvmarshal.methods) tells
// all of them, count as "xid" and tick as a push; orvmarshal.health says
// serving, or draining once Drain began.
//
// Late answers and pushes come from the service's TimerQueue thread, never
// from a transport thread. The methods live in the process-wide registrar
// while the service lives; one service per process. The destructor stops the
// timer thread (dropping late answers not yet sent), then ends the server,
// then takes the methods out of the registrar.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "TimerQueue.h"
#include "orvmarshal/RPCServer.h"

namespace orvrpc {

struct ServeSettings {
  std::chrono::milliseconds interval{100};    // between the answers of count
  std::chrono::milliseconds pushInterval{0};  // between ticks; 0: no ticks
};

class DemoService {
 public:
  DemoService(orvtransport::ServerPtr server, const ServeSettings& settings);
  ~DemoService();

  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // The sessions it keeps for its pushes (any thread).
  std::size_t KeptSessions() const;
  // Stops taking sessions, answers the requests already received (late ones
  // too: the timer thread goes on) within grace, then closes the sessions.
  // True when none was left unanswered.
  bool Drain(std::chrono::milliseconds grace);
  std::int64_t RequestsInFlight() const;

 private:
  // The open sessions, for the pushes (kept only when there are pushes);
  // shared with the session start listener and the sessions' close handlers,
  // which may still run while the server is being destroyed. A session
  // leaves the list when it closes.
  struct SessionList {
    std::mutex mMutex;  // guards mSessions
    std::map<std::uint64_t, boost::weak_ptr<orvtransport::Session> > mSessions;  // by session ID
  };

  void Tick();

  ServeSettings mSettings;
  std::shared_ptr<TimerQueue> mTimers;  // shared with the count and sleep handlers
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  std::shared_ptr<SessionList> mSessions;
  std::int64_t mTicks;  // timer thread only
};

// The endpoint name of the server (its traffic-log file).
extern const char16_t kServerName[];

}  // namespace orvrpc
