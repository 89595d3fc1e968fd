// LoopbackEcho — a loopback transporter whose server echoes every message
// back on its session, with a number of client sessions, for measuring the
// raw transport beside a figure of one's own.
//
// RoundTrip() sends one message on every client session and returns once
// every echo has arrived. One thread drives it; the echoes arrive on the
// transport threads, which count them and wake the driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvtransport/LoopbackTransporter.h"

namespace orvbench {

class LoopbackEcho {
 public:
  LoopbackEcho(std::size_t sessions, std::size_t bytes,
               const orvtransport::LoopbackSettings& settings = orvtransport::LoopbackSettings())
      : mTransporter(orvtransport::LoopbackTransporter::Create(settings)),
        mServer(mTransporter->Listen("bench-echo")),
        mMessage(bytes, 'e') {
    mServer->RegisterRequestHandler(
        [](const orvtransport::SessionPtr& session, const orvtransport::BytesPtr& message) {
          return session->Send(message->data(), message->size(), orvtransport::SendCompletion());
        });
    for (std::size_t i = 0; i < sessions; ++i) {
      orvtransport::SessionPtr client = mTransporter->Connect("bench-echo");
      client->RegisterDataHandler(
          [this](const orvtransport::SessionPtr&, const orvtransport::BytesPtr&) {
            Arrived();
            return orvtransport::TransportError_kNone;
          });
      mClients.push_back(client);
    }
  }
  ~LoopbackEcho() { mTransporter->Shutdown(); }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  // False when a send was refused (the echoes would never all come).
  bool RoundTrip() {
    for (const orvtransport::SessionPtr& client : mClients) {
      if (client->Send(mMessage.data(), mMessage.size(), orvtransport::SendCompletion()) !=
          orvtransport::TransportError_kNone)
        return false;
    }
    mExpected += mClients.size();
    WaitFor(mExpected);
    return true;
  }

  std::size_t Sessions() const { return mClients.size(); }

 private:
  void Arrived() {
    mArrived.fetch_add(1);
    if (mSleeping.load()) {
      std::lock_guard<std::mutex> lock(mMutex);  // pairs the wake with the driver's wait
      mWake.notify_one();
    }
  }

  // Spins briefly (an echo is usually a few microseconds away), then sleeps.
  void WaitFor(std::uint64_t target) {
    for (int round = 0; round < 2000; ++round) {
      if (mArrived.load() >= target)
        return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mMutex);  // pairs the wait with Arrived's wake
    mSleeping.store(true);
    mWake.wait(lock, [&] { return mArrived.load() >= target; });
    mSleeping.store(false);
  }

  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  orvtransport::ServerPtr mServer;
  std::vector<orvtransport::SessionPtr> mClients;
  const std::string mMessage;
  // mExpected: driver thread only. mArrived: echoes so far, counted by the
  // transport threads. mSleeping: the driver waits on mWake.
  std::uint64_t mExpected = 0;
  std::atomic<std::uint64_t> mArrived{0};
  std::atomic<bool> mSleeping{false};
  std::mutex mMutex;
  std::condition_variable mWake;
};

}  // namespace orvbench
