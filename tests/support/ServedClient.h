// ServedClient — an RPCServer over a LoopbackPair and one RPCClient (held by
// boost::shared_ptr, as CallAsync and Stream want) connected to it, for the
// tests of the call layer. Names registered through Register are
// unregistered when the fixture goes; the client goes before the server.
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

namespace orvtest {

class ServedClient : public ::testing::Test {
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
    for (const std::string& method : mMethods)
      orvmarshal::MessageRegistrar::Instance()->UnRegister(method.c_str());
  }

  boost::shared_ptr<orvmarshal::RPCClient> NewClient() {
    return boost::make_shared<orvmarshal::RPCClient>(
        mPair.Transporter()->Connect(mPair.Spec()), u"client");
  }
  void Register(const char* method, boost::shared_ptr<orvmarshal::MessageHandlerBase> handler) {
    orvmarshal::MessageRegistrar::Instance()->Register(method, handler);
    mMethods.push_back(method);
  }
  // Unregistered at the end, for names registered another way.
  void Forget(const char* method) { mMethods.push_back(method); }
  orvtransport::SessionPtr ServerSession() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mServerSession
    return mServerSession;
  }

  LoopbackPair mPair{"layer-test"};
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  boost::shared_ptr<orvmarshal::RPCClient> mClient;

 private:
  std::vector<std::string> mMethods;
  std::mutex mMutex;  // guards mServerSession
  orvtransport::SessionPtr mServerSession;
};

}  // namespace orvtest
