// A synchronous call with a deadline: "slow" answers after 200 ms, so a call
// allowed 50 ms raises TimeoutError (the request is cancelled and its late
// answer ignored), while one allowed a second gets the answer.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  orvmarshal::RegisterFunction("slow", [](std::string text) {
    std::this_thread::sleep_for(200ms);
    return text;
  });

  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("timeout"), u"server");
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect("timeout"), u"client");
  try {
    orvmarshal::Call(client, "slow", {"hurry"}, 50ms);
    return 1;
  } catch (const orvmarshal::TimeoutError& error) {
    std::printf("%s\n", error.what());
  }
  std::printf("slow -> %s\n", orvmarshal::Call<std::string>(client, "slow", {"wait"}, 1s).c_str());
  return 0;
}
