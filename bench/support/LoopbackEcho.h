// LoopbackEcho — a loopback transporter whose server echoes every message
// back on its session, with a number of client sessions, for measuring the
// raw transport beside a figure of one's own.
//
// RoundTrip() sends one message on every client session and returns once
// every echo has arrived. One thread drives it; the echoes arrive on the
// transport threads, which count them and wake the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvtransport/LoopbackTransporter.h"
#include "support/RoundTrips.h"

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
    for (std::size_t i = 0; i < sessions; ++i)
      mClients.Add(mTransporter->Connect("bench-echo"));
  }
  ~LoopbackEcho() { mTransporter->Shutdown(); }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  // False when a send was refused or the echoes did not all come.
  bool RoundTrip() { return mClients.RoundTrip(mMessage.data(), mMessage.size()); }
  std::size_t Sessions() const { return mClients.Sessions(); }

 private:
  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  orvtransport::ServerPtr mServer;
  CountedSessions mClients;  // the echoes, counted on the transport threads
  const std::string mMessage;
};

}  // namespace orvbench
