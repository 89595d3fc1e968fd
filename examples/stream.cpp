// A streaming "xid" request: "count" answers N times through its writer; the
// client's handle completes the request after the last answer (dropping the
// handle would cancel it).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  orvmarshal::RegisterFunction("count", [](orvmarshal::StreamWriter out, std::int64_t n) {
    for (std::int64_t i = 1; i <= n; ++i)
      out.Write(i);
  });

  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("stream"), u"server");
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect("stream"), u"client");

  std::promise<void> last;  // answers to one request come in order here: one server thread
  orvmarshal::StreamHandle count =
      orvmarshal::Stream(client, "count", {3}, [&](const orvcore::JSONValue& answer) {
        const std::int64_t n = orvmarshal::As<std::int64_t>(answer);
        std::printf("count -> %lld\n", static_cast<long long>(n));
        if (n == 3)
          last.set_value();
      });
  if (last.get_future().wait_for(5s) != std::future_status::ready)
    return 1;
  return count.Complete() ? 0 : 1;
}
