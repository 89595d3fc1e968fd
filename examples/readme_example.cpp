// A server and a client over the loopback transport: one handler, one call.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });

  auto transporter = orvtransport::LoopbackTransporter::Create();  // or SocketTransporter
  orvmarshal::RPCServer server(transporter->Listen("example"), u"example-server");
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect("example"),
                                                          u"example-client");
  try {
    std::int64_t sum = orvmarshal::Call<std::int64_t>(client, "add", {2, 3}, 1s);
    std::printf("add -> %lld\n", static_cast<long long>(sum));
    orvmarshal::Call(client, "add", {2, "three"}, 1s);  // raises: parameter 2 is a string
  } catch (const orvmarshal::RPCError& error) {
    std::printf("%s\n", error.what());  // code -10000, the message, the request
  }
  return 0;
}
