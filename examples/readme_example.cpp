// A server and a client in one process over the loopback transport: one "add"
// request answered once, one "count" request answered three times, one push.
// Built against liborvmarshal.so, so it uses only what the library exports.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <boost/make_shared.hpp>

#include "orvcore/orvcore.h"
#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

namespace {

// "add": two integers, answered with their sum.
class AddHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    std::int64_t sum =
        boost::any_cast<std::int64_t>(*params[0]) + boost::any_cast<std::int64_t>(*params[1]);
    responder.SendGeneralResult(orvcore::MakeInt(sum));
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 2; }
  bool IsNotification() const override { return false; }
};

// "count": an "xid" method answered N times through the session's Pusher.
class CountHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequestEx(const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    std::int64_t n = boost::any_cast<std::int64_t>(*params[0]);
    for (std::int64_t i = 1; i <= n; ++i) {
      pusher->SendResponseExGeneral(xid, orvcore::MakeInt(i));
    }
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
};

// "tick": a push handler on the client side.
class TickHandler : public orvmarshal::MessageHandlerBase {
 public:
  explicit TickHandler(std::function<void()> onTick) : mOnTick(std::move(onTick)) {}
  bool HandleNotification(const orvtransport::SessionPtr&,
                          const orvcore::JSONArray&) const override {
    mOnTick();
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return true; }

 private:
  std::function<void()> mOnTick;
};

orvcore::JSONValue Request(const char* method, std::initializer_list<std::int64_t> args) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue params = orvcore::MakeArray();
  for (std::int64_t arg : args)
    orvcore::AsArray(params)->push_back(orvcore::MakeInt(arg));
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

}  // namespace

int main() {
  std::mutex mutex;  // guards the counters below
  std::condition_variable changed;
  int sums = 0, counts = 0, ticks = 0;
  auto bump = [&](int& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  };

  orvmarshal::MessageRegistrar* registrar = orvmarshal::MessageRegistrar::Instance();
  registrar->Register("add", boost::make_shared<AddHandler>());
  registrar->Register("count", boost::make_shared<CountHandler>());
  registrar->Register("tick", boost::make_shared<TickHandler>([&] { bump(ticks); }));

  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("example"), u"example-server");
  orvtransport::SessionPtr serverSide;  // the server's side of the client's session
  server.SetSessionStartListener([&](const orvtransport::SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);
    serverSide = session;
    return true;  // accept
  });
  orvmarshal::RPCClient client(transporter->Connect("example"), u"example-client");

  client.SendRequest(
      Request("add", {2, 3}),
      [&](const orvcore::JSONValue& result, std::int64_t) {
        std::printf("add -> %s\n", orvcore::serialization::GetJSONUTF8String(*result).c_str());
        bump(sums);
      },
      [&](std::int32_t code, const std::u16string&, std::int64_t) {
        std::printf("add failed: %d\n", code);
        bump(sums);
      });
  std::int64_t xid = client.SendRequestEx(
      Request("count", {3}),
      [&](std::int64_t, const orvcore::JSONValue& result) {
        std::printf("count -> %s\n", orvcore::serialization::GetJSONUTF8String(*result).c_str());
        bump(counts);
      },
      orvmarshal::ErrorCallbackEx());

  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10),
                          [&] { return sums == 1 && counts == 3; })) {
      std::puts("timed out waiting for the answers");
      return 1;
    }
  }
  client.CompleteRequestEx(xid);

  // A push from the server on its side of the session; the client hands it to
  // the "tick" handler.
  orvtransport::SessionPtr pushTo;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pushTo = serverSide;
  }
  server.GetPusher(pushTo)->SendPushNotification(Request("tick", {}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return ticks == 1; })) {
      std::puts("timed out waiting for the push");
      return 1;
    }
  }
  std::puts("ok");
  return 0;
}
