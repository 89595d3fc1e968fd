// The soak's server process: an RPCServer over the socket transport, the
// handlers of Soak.h and a thread that pushes "tick" to every live session.
// It ends at SIGTERM (the coordinator's orderly end; it drains first) or
// when it is killed, which is the point of some rounds. Its SPEC may be
// fd:N, a listening socket the coordinator holds across restarts.
#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Soak.h"
#include "SoakSystem.h"
#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"

namespace orvsoak {
namespace {

class EchoHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    responder.SendGeneralResult(params[0]);
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
};

class CountHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequestEx(const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    const std::int64_t* n = params[0] ? boost::any_cast<std::int64_t>(params[0].get()) : nullptr;
    const std::int64_t times = n == nullptr ? 0 : std::min<std::int64_t>(*n, 64);
    for (std::int64_t i = 1; i <= times; ++i) {
      if (!pusher->SendResponseExGeneral(xid, orvcore::MakeInt(i)))
        break;  // the session is gone
    }
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
};

class NoteHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleNotification(const orvtransport::SessionPtr&, const orvcore::JSONArray&) const override {
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return true; }
};

// The sessions to push to; entries whose session is gone are dropped on the way.
class SessionList {
 public:
  void Add(const orvtransport::SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
    mSessions.push_back(session);
  }
  std::vector<orvtransport::SessionPtr> Live() {
    std::vector<orvtransport::SessionPtr> live;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
    std::vector<boost::weak_ptr<orvtransport::Session> > kept;
    for (const auto& weak : mSessions) {
      if (orvtransport::SessionPtr session = weak.lock()) {
        if (!session->IsDisconnected()) {
          live.push_back(session);
          kept.push_back(weak);
        }
      }
    }
    mSessions.swap(kept);
    return live;
  }

 private:
  std::mutex mMutex;
  std::vector<boost::weak_ptr<orvtransport::Session> > mSessions;
};

orvcore::JSONValue Tick(std::int64_t sequence) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(orvcore::MakeInt(sequence));
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("tick"));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

}  // namespace

int RunServer(const std::string& spec) {
  BlockTerminationSignals();  // before any thread starts, so that all inherit it
  orvmarshal::MessageRegistrar& registrar = *orvmarshal::MessageRegistrar::Instance();
  registrar.Register("echo", boost::make_shared<EchoHandler>());
  registrar.Register("count", boost::make_shared<CountHandler>());
  registrar.Register("note", boost::make_shared<NoteHandler>());

  auto transporter = orvtransport::SocketTransporter::Create();
  orvtransport::ServerPtr listening = transporter->Listen(spec);
  auto sessions = std::make_shared<SessionList>();
  // Given at construction, so the sessions a handed-over socket held across
  // the restart are kept too.
  std::unique_ptr<orvmarshal::RPCServer> server(new orvmarshal::RPCServer(
      listening, u"soak", [sessions](const orvtransport::SessionPtr& session) {
        sessions->Add(session);
        return true;
      }));
  std::printf("listening %s\n", listening->GetSpec().c_str());
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    std::int64_t sequence = 0;
    while (!stop.load()) {
      for (const orvtransport::SessionPtr& session : sessions->Live()) {
        if (boost::shared_ptr<orvmarshal::Pusher> push = server->GetPusher(session))
          push->SendPushNotification(Tick(++sequence));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // SIGTERM drains: what was received is answered before the sessions close.
  if (WaitForTermination() == SIGTERM)
    server->Drain(std::chrono::seconds(5));
  stop.store(true);
  pusher.join();
  server.reset();
  transporter->Shutdown();
  return 0;
}

}  // namespace orvsoak
