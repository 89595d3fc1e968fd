// A client that rides over a server restart: a ReconnectingClient reports
// its state, fails a call at once while the server is down, and lets
// another wait for ready within its own timeout.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  orvmarshal::RegisterFunction("echo", [](std::string text) { return text; });

  const std::string spec = "unix:/tmp/orvmarshal-reconnect-example." +
                           std::to_string(::getpid()) + ".sock";
  auto transporter = orvtransport::SocketTransporter::Create();
  auto server = std::make_unique<orvmarshal::RPCServer>(transporter->Listen(spec), u"server");

  orvmarshal::ReconnectSettings settings;
  settings.listener = [](const orvmarshal::ConnectionEvent& event) {
    std::printf("  [%s%s%s]\n", orvmarshal::ConnectionStateName(event.mState),
                event.mReason.empty() ? "" : ": ", event.mReason.c_str());
  };
  auto client = boost::make_shared<orvmarshal::ReconnectingClient>(spec, settings);
  std::printf("echo -> %s\n", orvmarshal::Call<std::string>(*client, "echo", {"hello"}, 1s).c_str());

  server.reset();  // the server goes away: the client reports lost, and retries
  while (client->GetState() == orvmarshal::ConnectionState_kReady)
    std::this_thread::sleep_for(1ms);
  try {
    orvmarshal::Call(*client, "echo", {"now"}, 1s);
  } catch (const orvmarshal::RPCError& error) {
    std::printf("while down, at once: %s\n", error.what());
  }
  std::future<orvcore::JSONValue> waiting = orvmarshal::CallAsync(
      client, "echo", {"waited"}, 5s, orvmarshal::Readiness::Readiness_kWaitForReady);

  server = std::make_unique<orvmarshal::RPCServer>(transporter->Listen(spec), u"server");
  std::printf("waited for ready -> %s\n", orvmarshal::As<std::string>(waiting.get()).c_str());
  client.reset();  // closes: the listener hears "closed" last
  server.reset();
  transporter->Shutdown();
  return 0;
}
