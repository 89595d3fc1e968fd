// Peers for the tests of the wire extension: a served client over a real
// Unix socket (our server and client, each on a transporter of its own, as
// two processes would be), and a raw server that speaks only the base
// protocol, on plain blocking sockets, and keeps every message it read.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"
#include "support/LoopbackPair.h"
#include "support/SocketPlumbing.h"

namespace orvtest {

// One server process and its clients over unix:, in one test process.
class SocketService {
 public:
  explicit SocketService(const orvmarshal::ExtensionSettings& server = {})
      : mTransporter(orvtransport::SocketTransporter::Create(sockettest::Settings(2))),
        mClientTransporter(orvtransport::SocketTransporter::Create(sockettest::Settings(2))) {
    mSpec = "unix:" + mScratch.Path() + "/service.sock";
    mServer = boost::make_shared<orvmarshal::RPCServer>(mTransporter->Listen(mSpec),
                                                        u"service", server);
  }
  ~SocketService() {
    mServer.reset();
    mTransporter->Shutdown();
    mClientTransporter->Shutdown();
  }
  const std::string& Spec() const { return mSpec; }

  // A client on the clients' transporter (not the server's); any thread.
  boost::shared_ptr<orvmarshal::RPCClient> Connect(
      const orvmarshal::ExtensionSettings& client = {}) {
    return boost::make_shared<orvmarshal::RPCClient>(mClientTransporter->Connect(mSpec), u"client",
                                                     client);
  }
  // Waits (bounded) for the hello's answer.
  static bool Agreed(const boost::shared_ptr<orvmarshal::RPCClient>& client,
                     const char* feature = orvmarshal::kFeatureCancel) {
    return Eventually([&] { return client->PeerHasFeature(feature); });
  }
  void Stop() {
    mServer.reset();
    mTransporter->Shutdown();
  }

 private:
  sockettest::ScratchDir mScratch;
  std::string mSpec;
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;
  boost::shared_ptr<orvtransport::SocketTransporter> mClientTransporter;
  boost::shared_ptr<orvmarshal::RPCServer> mServer;
};

// A server that speaks only the base protocol: it answers "id" requests for
// "add" with the sum and every other "id" request with -10002 "Unknown
// request" (as a base server does), and nothing else. One client at a time.
// With holdFirstAnswer it answers the first request only after the second
// one came: a client that waited for the first answer would never send it.
class BaseProtocolServer {
 public:
  // helloAnswer, when not empty, is this server's "result" to a hello (a
  // peer that announces the extension and then stops: it answers nothing
  // else and sends nothing more, as a stopped process).
  explicit BaseProtocolServer(bool holdFirstAnswer = false, std::string helloAnswer = "")
      : mHoldFirst(holdFirstAnswer), mHelloAnswer(std::move(helloAnswer)) {
    mPath = mScratch.Path() + "/base.sock";
    mListener = sockettest::ListenUnixSocket(mPath);
    mThread = std::thread([this] { Serve(); });
  }
  ~BaseProtocolServer() {
    mStopping = true;
    ::shutdown(mListener, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mPeer
      if (mPeer >= 0)
        ::shutdown(mPeer, SHUT_RDWR);
    }
    mThread.join();
    ::close(mListener);
  }
  std::string Spec() const { return "unix:" + mPath; }

  // Every message read, as text without its NUL.
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReceived
    return mReceived;
  }
  bool WaitForMessages(std::size_t count) const {
    return Eventually([&] { return Received().size() >= count; });
  }

 private:
  struct Peer {
    int fd;
    bool Read(std::size_t size, std::string* out) {
      out->assign(size, '\0');
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::recv(fd, &(*out)[done], size - done, 0);
        if (n <= 0)
          return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  void Serve() {
    while (!mStopping) {
      const int fd = ::accept(mListener, nullptr, nullptr);
      if (fd < 0)
        return;
      {
        std::lock_guard<std::mutex> lock(mMutex);  // guards mPeer
        mPeer = fd;
      }
      Peer peer{fd};
      std::string body;
      std::vector<std::string> held;
      while (sockettest::ReadOneFrame(peer, &body)) {
        if (!body.empty() && body.back() == '\0')
          body.pop_back();
        {
          std::lock_guard<std::mutex> lock(mMutex);  // guards mReceived
          mReceived.push_back(body);
        }
        const std::string answer = mHelloAnswer.empty() ? AnswerTo(body) : StoppedAnswerTo(body);
        if (answer.empty())
          continue;
        if (mHoldFirst && mReceived.size() == 1) {
          held.push_back(answer);
          continue;
        }
        Write(fd, answer);
        for (const std::string& late : held)
          Write(fd, late);
        held.clear();
      }
      std::lock_guard<std::mutex> lock(mMutex);  // guards mPeer
      ::close(fd);
      mPeer = -1;
    }
  }

  static void Write(int fd, const std::string& text) {
    const std::string frame = sockettest::Frame(text + std::string(1, '\0'));
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  std::string StoppedAnswerTo(const std::string& text) const {
    if (text.find("\"orvmarshal.hello\"") == std::string::npos)
      return std::string();
    return "{\"id\":0,\"result\":" + mHelloAnswer + "}";
  }

  static std::string AnswerTo(const std::string& text) {
    const orvcore::JSONValue message = orvcore::serialization::JSONParse(text);
    const orvcore::JSONValue id = orvcore::serialization::GetVariantInObject(message, "id");
    if (!id)
      return std::string();
    const std::string idText = orvcore::serialization::GetJSONUTF8String(*id);
    const orvcore::JSONValue method = orvcore::serialization::GetVariantInObject(message, "method");
    if (method && orvcore::serialization::GetJSONUTF8String(*method) == "\"add\"") {
      const orvcore::JSONArray& params =
          *orvcore::AsArray(orvcore::serialization::GetVariantInObject(message, "params"));
      const std::int64_t sum =
          boost::any_cast<std::int64_t>(*params[0]) + boost::any_cast<std::int64_t>(*params[1]);
      return "{\"id\":" + idText + ",\"result\":" + std::to_string(sum) + "}";
    }
    orvcore::JSONValue original = orvcore::MakeString(text + std::string(1, '\0'));
    return "{\"error\":{\"code\":-10002,\"message\":\"Unknown request\",\"originalRequest\":" +
           orvcore::serialization::GetJSONUTF8String(*original) + "},\"id\":" + idText + "}";
  }

  const bool mHoldFirst;
  const std::string mHelloAnswer;
  sockettest::ScratchDir mScratch;
  std::string mPath;
  int mListener = -1;
  std::atomic<bool> mStopping{false};
  mutable std::mutex mMutex;  // guards mReceived, mPeer
  std::vector<std::string> mReceived;
  int mPeer = -1;
  std::thread mThread;
};

}  // namespace orvtest
