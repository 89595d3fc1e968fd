// The demo service of `orvrpc serve` over a real Unix socket: what it keeps
// of the sessions it served, with and without pushes.
#include "DemoService.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;

const std::chrono::seconds kPatience(10);  // bounds every wait; never reached when all is well

// Waits until the service keeps at most `count` sessions.
bool KeepsAtMost(const orvrpc::DemoService& service, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (service.KeptSessions() > count) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(DemoService, KeepsNothingOfASessionOnceItHasClosed) {
  struct Case {
    const char* label;
    std::chrono::milliseconds pushInterval;
  };
  // An hour between ticks: no tick comes to prune the list during the test.
  const Case cases[] = {{"without pushes", std::chrono::milliseconds(0)},
                        {"with pushes", std::chrono::milliseconds(3600 * 1000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sockettest::ScratchDir scratch;
    const std::string spec = "unix:" + scratch.Path() + "/demo.sock";
    boost::shared_ptr<SocketTransporter> serverSide = SocketTransporter::Create();
    orvrpc::ServeSettings settings;
    settings.pushInterval = c.pushInterval;
    orvrpc::DemoService service(serverSide->Listen(spec), settings);
    boost::shared_ptr<SocketTransporter> clientSide = SocketTransporter::Create();
    SessionPtr open = clientSide->Connect(spec);
    for (int i = 0; i < 200; ++i)
      clientSide->Connect(spec)->Disconnect();
    // Every closed one is let go; an open one is kept while pushes go to it.
    EXPECT_TRUE(KeepsAtMost(service, c.pushInterval.count() > 0 ? 1 : 0))
        << service.KeptSessions() << " kept";
    clientSide->Shutdown();
    EXPECT_TRUE(KeepsAtMost(service, 0)) << service.KeptSessions() << " kept";
    serverSide->Shutdown();
  }
}

}  // namespace
