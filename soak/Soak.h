// The roles of orvsoak and what they share: method names and the line a
// client prints at its end.
//
// The server serves "echo" ("id": answered with its parameter), "count"
// ("xid": answered params[0] times with 1..params[0], in order), "note" (a
// notification it counts) and pushes "tick" to every session every few
// milliseconds. A client process runs threads that each keep a window of
// requests in flight over a session of their own, reconnect when the server
// goes away, and check every callback against what they sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace orvsoak {

// Counts a client process reports when it ends ("tally k=v k=v ...").
struct Tally {
  std::map<std::string, std::int64_t> counts;

  void Add(const std::string& key, std::int64_t n) { counts[key] += n; }
  std::int64_t Get(const std::string& key) const {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  }
  void Merge(const Tally& other) {
    for (const auto& entry : other.counts)
      counts[entry.first] += entry.second;
  }
  std::string Line() const;
  // False when line is no tally line.
  static bool Parse(const std::string& line, Tally* tally);
};

// orvsoak serve SPEC: serves until SIGTERM; prints "listening SPEC".
int RunServer(const std::string& spec);
// orvsoak client SPEC THREADS SECONDS SEED: prints its tally at the end;
// exit status 1 when a check failed.
int RunClient(const std::string& spec, int threads, double seconds, unsigned seed);
// orvsoak run unix|tcp SECONDS MIN_REQUESTS: the whole soak; exit status 1
// when a check failed.
int RunSoak(const std::string& transport, double seconds, std::int64_t minRequests);
// orvsoak restart unix|tcp CYCLES [CAP_MS]: server restarts under load from
// reconnecting clients (SoakRestart.cpp); exit status 1 when a check failed.
int RunRestartSoak(const std::string& transport, int cycles, std::chrono::milliseconds cap);

}  // namespace orvsoak
