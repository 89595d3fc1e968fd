// RoundTrips — what the round-trip benchmarks share: client sessions whose
// every arriving message is counted, the round trip that sends one message on
// each of them and waits for as many arrivals, and the benchmark loop over a
// driver's RoundTrip().
//
// A CountedSessions is owned by its benchmark's driver object. The driver
// thread calls Add and RoundTrip; the arrivals are counted on the transport
// threads, by handlers that use the object, so its owner shuts the
// transporters down (no handler runs after that) before it goes.
#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvtransport/Transport.h"
#include "support/ArrivalCounter.h"

namespace orvbench {

class CountedSessions {
 public:
  CountedSessions() = default;
  CountedSessions(const CountedSessions&) = delete;
  CountedSessions& operator=(const CountedSessions&) = delete;

  void Add(const orvtransport::SessionPtr& client) {
    client->RegisterDataHandler([this](const orvtransport::SessionPtr&, const orvtransport::BytesPtr&) {
      mArrivals.Arrived();
      return orvtransport::TransportError_kNone;
    });
    mClients.push_back(client);
  }

  // Sends length bytes of data on every session and waits until as many
  // messages have arrived; false when a send was refused or they did not all
  // come (within ArrivalCounter's bound).
  bool RoundTrip(const void* data, std::size_t length) {
    for (const orvtransport::SessionPtr& client : mClients) {
      if (client->Send(data, length, orvtransport::SendCompletion()) != orvtransport::TransportError_kNone)
        return false;
    }
    mExpected += mClients.size();
    return mArrivals.WaitFor(mExpected);
  }

  std::size_t Sessions() const { return mClients.size(); }

 private:
  std::vector<orvtransport::SessionPtr> mClients;
  std::uint64_t mExpected = 0;  // driver thread only
  ArrivalCounter mArrivals;     // counted on the transport threads
};

// Runs driver.RoundTrip() once an iteration, one item per session of
// driver.Sessions(); a round trip that fails ends the run with failure.
template <class Driver>
void RunRoundTrips(benchmark::State& state, Driver& driver, const char* failure) {
  for (auto _ : state) {
    if (!driver.RoundTrip()) {
      state.SkipWithError(failure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(driver.Sessions()));
}

}  // namespace orvbench
