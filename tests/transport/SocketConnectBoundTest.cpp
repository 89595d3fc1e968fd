// A connect that cannot complete ends: against a listener that never
// accepts and whose queue is full, Connect raises once connectTimeout has
// passed, naming the spec, instead of waiting for room that never comes.
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

TEST(SocketConnectBound, AConnectToAListenerThatNeverTakesItEndsWithAnError) {
  const struct {
    const char* name;
    int family;
  } cases[] = {{"unix", AF_UNIX}, {"tcp", AF_INET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    FullListener listener(c.family, scratch.Path());
    ASSERT_TRUE(listener.Made());
    SocketSettings settings = Settings(1);
    settings.connectTimeout = std::chrono::milliseconds(200);
    boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(settings);
    std::future<void> connecting = std::async(std::launch::async, [&] {
      ExpectSetupError([&] { transporter->Connect(listener.Spec()); },
                       "no connection within 200 ms", listener.Spec());
    });
    const bool ended = connecting.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect still waits";
    listener.Close();  // refuses it, should it still wait
    connecting.get();
    transporter->Shutdown();
  }
}

}  // namespace
