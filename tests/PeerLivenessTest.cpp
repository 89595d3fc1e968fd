// Heartbeats between peers that both announce them: a peer that stops is
// noticed (its session closed, pending requests failed, handlers told), and
// a handler that blocks its own session's reading is not a dead peer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvmarshal/Stream.h"
#include "support/ExtensionPeers.h"
#include "support/Handlers.h"
#include "support/Registrations.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::ExtensionSettings;
using orvtest::Eventually;

// Short intervals, so that the tests see silence within their bounds.
ExtensionSettings Brisk() {
  ExtensionSettings settings;
  settings.heartbeatInterval = 250ms;
  settings.peerTimeout = 1s;
  return settings;
}

const std::chrono::milliseconds kNoticeLimit{8000};  // bounds the waits; never reached when sound

class PeerLiveness : public ::testing::Test, protected orvtest::Registrations {
 protected:
  void TearDown() override { UnregisterAll(); }
};

// A server that announced heartbeats and then stopped: the client closes
// the session, its pending call fails with -10001 and its stream ends so.
TEST_F(PeerLiveness, AServerThatStoppedIsNoticedAndItsRequestsFail) {
  orvtest::BaseProtocolServer stopped(false,
                                      R"({"features":["cancel","end","heartbeat"],"heartbeat":250})");
  auto transporter = orvtransport::SocketTransporter::Create(sockettest::Settings(2));
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(stopped.Spec()),
                                                          u"client", Brisk());
  ASSERT_TRUE(orvtest::SocketService::Agreed(client, orvmarshal::kFeatureHeartbeat));
  std::promise<std::int32_t> streamCode;
  orvmarshal::StreamHandle stream = orvmarshal::Stream(
      client, "ticks", {}, orvmarshal::AnswerFunction(),
      [&streamCode](const orvmarshal::RPCError& error) { streamCode.set_value(error.Code()); });
  std::promise<std::int32_t> callCode;
  client->SendRequest(
      orvcore::serialization::JSONParse(R"({"method":"slow","params":[]})"),
      [&callCode](const orvcore::JSONValue&, std::int64_t) { callCode.set_value(0); },
      [&callCode](std::int32_t code, const std::u16string&, std::int64_t) {
        callCode.set_value(code);
      });
  std::future<std::int32_t> callEnded = callCode.get_future();
  ASSERT_EQ(callEnded.wait_for(kNoticeLimit), std::future_status::ready)
      << "the silence went unnoticed";
  EXPECT_EQ(callEnded.get(), orvmarshal::ErrorCode_kConnectionTerminated);
  std::future<std::int32_t> streamEnded = streamCode.get_future();
  ASSERT_EQ(streamEnded.wait_for(kNoticeLimit), std::future_status::ready);
  EXPECT_EQ(streamEnded.get(), orvmarshal::ErrorCode_kConnectionTerminated);
  EXPECT_TRUE(Eventually([&] { return client->GetSession()->IsDisconnected(); }));
  client.reset();
  transporter->Shutdown();
}

// A client that said hello and then stopped: the server closes its
// session, and the handler of its pending request learns of it.
TEST_F(PeerLiveness, AClientThatStoppedIsNoticedAndItsHandlersTold) {
  std::mutex mutex;
  std::vector<orvmarshal::Responder> parked;
  auto park = boost::make_shared<orvtest::TestHandler>(0);
  park->OnRequest([&](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    std::lock_guard<std::mutex> lock(mutex);  // guards parked
    parked.push_back(responder);
  });
  Register("park", park);
  orvtest::SocketService service(Brisk());
  sockettest::RawPeer peer(service.Spec());
  ASSERT_TRUE(peer.Connected());
  const std::string hello =
      R"({"id":0,"method":"orvmarshal.hello","params":[{"features":["cancel","heartbeat"],"heartbeat":250}]})";
  ASSERT_TRUE(peer.Write(sockettest::Frame(hello + std::string(1, '\0'))));
  ASSERT_TRUE(peer.Write(
      sockettest::Frame(R"({"id":5,"method":"park","params":[]})" + std::string(1, '\0'))));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards parked
    return parked.size() == 1;
  }));
  // The peer reads nothing more and sends nothing more.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards parked
    return parked[0].IsCancelled();
  }, kNoticeLimit));
  EXPECT_TRUE(peer.SeesClose());
}

// A server handler that blocks its session's reading for several timeouts,
// and a client callback that blocks the client's: neither side takes the
// other for dead, since each keeps sending heartbeats from its timer and
// neither counts the time its own handler held its reading up.
TEST_F(PeerLiveness, AHandlerThatBlocksItsSessionIsNotADeadPeer) {
  RegisterFunction("block", [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  });
  RegisterFunction("pair", [](orvmarshal::StreamWriter out) {
    out.Write(1);
    std::thread([out] {
      std::this_thread::sleep_for(3500ms);
      out.Write(2);
    }).detach();
  });
  orvtest::SocketService service(Brisk());
  auto client = service.Connect(Brisk());
  ASSERT_TRUE(orvtest::SocketService::Agreed(client, orvmarshal::kFeatureHeartbeat));
  EXPECT_EQ(orvmarshal::Call<std::int64_t>(client, "block", {3500}, 20s), 3500);

  std::atomic<int> answers{0};
  std::atomic<int> errors{0};
  orvmarshal::StreamHandle stream = orvmarshal::Stream(
      client, "pair", {},
      [&answers](const orvcore::JSONValue&) {
        if (++answers == 1)
          std::this_thread::sleep_for(3500ms);  // the client's reading waits
      },
      [&errors](const orvmarshal::RPCError&) { ++errors; });
  EXPECT_TRUE(Eventually([&] { return answers.load() == 2; }, kNoticeLimit));
  EXPECT_EQ(errors.load(), 0);
  EXPECT_FALSE(client->GetSession()->IsDisconnected());
  EXPECT_EQ(orvmarshal::Call<std::int64_t>(client, "block", {0}, 5s), 0);
}

}  // namespace
