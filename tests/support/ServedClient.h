// ServedClient — an RPCServer over a LoopbackPair and one RPCClient (held by
// boost::shared_ptr, as CallAsync and Stream want) connected to it, for the
// tests of the call layer. Names registered through Register (or named to
// Forget) are unregistered when the fixture goes, after the client, the
// server and the transport's threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "support/LoopbackPair.h"
#include "support/Registrations.h"

namespace orvtest {

class ServedClient : public ::testing::Test, protected Registrations {
 protected:
  ServedClient() {
    mServer.reset(new orvmarshal::RPCServer(mPair.Server(), u"server"));
    mServer->SetSessionStartListener([this](const orvtransport::SessionPtr& session) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mServerSession
      mServerSession = session;
      return true;
    });
    mClient = NewClient();
  }
  ~ServedClient() override {
    mClient.reset();
    mServer.reset();
    mPair.Shutdown();
    UnregisterAll();
  }

  boost::shared_ptr<orvmarshal::RPCClient> NewClient() {
    return boost::make_shared<orvmarshal::RPCClient>(
        mPair.Transporter()->Connect(mPair.Spec()), u"client");
  }
  orvtransport::SessionPtr ServerSession() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mServerSession
    return mServerSession;
  }

  LoopbackPair mPair{"layer-test"};
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  boost::shared_ptr<orvmarshal::RPCClient> mClient;

 private:
  std::mutex mMutex;  // guards mServerSession
  orvtransport::SessionPtr mServerSession;
};

}  // namespace orvtest
