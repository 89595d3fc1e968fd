// FakeServer — a transport Server that keeps the handlers an RPCServer
// registers with it, so that a test, fuzz target or benchmark calls them on
// its own thread, deterministically. Owned by the caller; used by one thread.
#pragma once

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "orvtransport/Transport.h"

namespace orvtest {

class FakeServer : public orvtransport::Server {
 public:
  orvtransport::RegistrationId RegisterSessionStartHandler(
      const orvtransport::SessionHandler& h) override {
    mStart = h;
    return 1;
  }
  orvtransport::RegistrationId RegisterSessionCloseHandler(
      const orvtransport::SessionHandler& h) override {
    mClose = h;
    return 2;
  }
  orvtransport::RegistrationId RegisterRequestHandler(const orvtransport::DataHandler& h) override {
    mRequest = h;
    return 3;
  }
  void UnregisterHandler(const orvtransport::RegistrationId* id) override {
    if (id == nullptr)
      return;
    if (*id == 1)
      mStart.clear();
    if (*id == 2)
      mClose.clear();
    if (*id == 3)
      mRequest.clear();
  }
  std::string GetSpec() const override { return "fuzz:server"; }

  orvtransport::TransportError Start(const orvtransport::SessionPtr& session) const {
    return mStart ? mStart(session) : orvtransport::TransportError_kNoReceiver;
  }
  orvtransport::TransportError Close(const orvtransport::SessionPtr& session) const {
    return mClose ? mClose(session) : orvtransport::TransportError_kNoReceiver;
  }
  orvtransport::TransportError Deliver(const orvtransport::SessionPtr& session,
                                       const unsigned char* data, std::size_t size) const {
    if (!mRequest)
      return orvtransport::TransportError_kNoReceiver;
    return mRequest(session, boost::make_shared<std::vector<unsigned char> >(data, data + size));
  }

 private:
  orvtransport::SessionHandler mStart;
  orvtransport::SessionHandler mClose;
  orvtransport::DataHandler mRequest;
};

}  // namespace orvtest
