// RestartableServer — an RPCServer over a socket transport's Server that a
// test stops (the listener goes, its sessions close) and starts again under
// the same spec, as a restarted server process would. Journal — the tokens
// (first parameter) that a handler of the test received, to check that
// nothing arrived twice. Both are used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"

namespace orvtest {

class RestartableServer {
 public:
  explicit RestartableServer(
      const orvtransport::SocketSettings& settings = orvtransport::SocketSettings())
      : mTransporter(orvtransport::SocketTransporter::Create(settings)) {}
  ~RestartableServer() {
    Stop();
    mTransporter->Shutdown();
  }

  // Listens on spec. "tcp:HOST:0" picks a free port below the ephemeral
  // range the first time (a client connecting to a port of that range while
  // nothing listens can be given that very port and meet itself); later
  // starts reuse it.
  void Start(const std::string& spec) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the server
    orvtransport::ServerPtr server;
    if (mBound.empty() && spec.size() > 2 && spec.compare(spec.size() - 2, 2, ":0") == 0) {
      const std::string host = spec.substr(0, spec.size() - 1);
      for (int i = 0; i < 400 && !server; ++i) {
        const int port = 20000 + static_cast<int>((::getpid() * 31 + i * 7) % 12000);
        try {
          server = mTransporter->Listen(host + std::to_string(port));
        } catch (const orvtransport::TransportSetupError&) {
          // taken: the next
        }
      }
    }
    // A handler still running on a transport thread may hold the stopped
    // server (and its port) a moment longer.
    for (int i = 0; !server; ++i) {
      try {
        server = mTransporter->Listen(mBound.empty() ? spec : mBound);
      } catch (const orvtransport::TransportSetupError&) {
        if (i == 1000)
          throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    mBound = server->GetSpec();
    mRPC.reset(new orvmarshal::RPCServer(server, u"restartable"));
    mServer = server;
  }
  void Stop() {
    std::unique_ptr<orvmarshal::RPCServer> rpc;
    orvtransport::ServerPtr server;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards the server
      rpc.swap(mRPC);
      server.swap(mServer);
    }
    rpc.reset();
    server.reset();  // stops listening and closes the sessions
  }
  std::string Spec() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mBound
    return mBound;
  }
  // The RPCServer while started (for the drain tests); empty when stopped.
  orvmarshal::RPCServer* RPC() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mRPC
    return mRPC.get();
  }
  orvtransport::ServerPtr Server() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mServer
    return mServer;
  }

 private:
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;
  mutable std::mutex mMutex;  // guards the members below
  std::string mBound;
  orvtransport::ServerPtr mServer;
  std::unique_ptr<orvmarshal::RPCServer> mRPC;
};

// How many times each token arrived.
class TokenJournal {
 public:
  void Add(const std::string& token) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCounts
    ++mCounts[token];
    mChanged.notify_all();
  }
  int Count(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCounts
    auto found = mCounts.find(token);
    return found == mCounts.end() ? 0 : found->second;
  }
  int Total() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCounts
    int total = 0;
    for (const auto& entry : mCounts)
      total += entry.second;
    return total;
  }
  // Tokens that arrived more than once.
  int Repeated() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCounts
    int repeated = 0;
    for (const auto& entry : mCounts)
      repeated += entry.second > 1 ? 1 : 0;
    return repeated;
  }
  bool WaitForTotal(int total, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mCounts
    return mChanged.wait_for(lock, patience, [&] {
      int sum = 0;
      for (const auto& entry : mCounts)
        sum += entry.second;
      return sum >= total;
    });
  }

 private:
  mutable std::mutex mMutex;  // guards mCounts
  std::condition_variable mChanged;
  std::map<std::string, int> mCounts;
};

}  // namespace orvtest
