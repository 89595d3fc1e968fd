// A push: the server sends "tick" to a client on its own initiative; the
// client handles it with a notification function.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  std::promise<std::int64_t> ticked;
  orvmarshal::RegisterNotification("tick", [&](std::int64_t n) { ticked.set_value(n); });

  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("push"), u"server");
  std::promise<orvtransport::SessionPtr> joined;  // the server's side of the client's session
  server.SetSessionStartListener([&](const orvtransport::SessionPtr& session) {
    joined.set_value(session);
    return true;
  });
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect("push"), u"client");

  server.GetPusher(joined.get_future().get())
      ->SendPushNotification(orvmarshal::Object{{"method", "tick"}, {"params", orvmarshal::Array{1}}});
  std::future<std::int64_t> tick = ticked.get_future();
  if (tick.wait_for(5s) != std::future_status::ready)
    return 1;
  std::printf("tick %lld\n", static_cast<long long>(tick.get()));
  return 0;
}
