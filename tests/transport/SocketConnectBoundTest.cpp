// A connect that cannot complete ends: against a listener that never
// accepts and whose queue is full, Connect raises once connectTimeout has
// passed, naming the spec, instead of waiting for room that never comes.
// Signals that interrupt the connect (a host's timer, a profiler) change
// nothing: the connect goes on and still ends at its bound.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

void Interrupt(int) {}

// How the connecting thread is interrupted while it waits.
enum class Signals {
  kNone,
  kRestarting,    // a handler installed with SA_RESTART
  kInterrupting,  // one without: the system call fails with EINTR
};

// Installs a do-nothing SIGUSR2 handler for its lifetime.
class SignalHandler {
 public:
  explicit SignalHandler(Signals kind) : mInstalled(kind != Signals::kNone) {
    if (!mInstalled)
      return;
    struct sigaction action {};
    action.sa_handler = Interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = kind == Signals::kRestarting ? SA_RESTART : 0;
    ::sigaction(SIGUSR2, &action, &mOld);
  }
  ~SignalHandler() {
    if (mInstalled)
      ::sigaction(SIGUSR2, &mOld, nullptr);
  }
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  const bool mInstalled;
  struct sigaction mOld {};
};

TEST(SocketConnectBound, AConnectToAListenerThatNeverTakesItEndsWithAnError) {
  const struct {
    const char* name;
    int family;
    Signals signals;
  } cases[] = {
      {"unix", AF_UNIX, Signals::kNone},
      {"tcp", AF_INET, Signals::kNone},
      {"unix, signals with SA_RESTART", AF_UNIX, Signals::kRestarting},
      {"tcp, signals with SA_RESTART", AF_INET, Signals::kRestarting},
      {"unix, signals without SA_RESTART", AF_UNIX, Signals::kInterrupting},
      {"tcp, signals without SA_RESTART", AF_INET, Signals::kInterrupting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    FullListener listener(c.family, scratch.Path());
    ASSERT_TRUE(listener.Made());
    SignalHandler handler(c.signals);
    SocketSettings settings = Settings(1);
    settings.connectTimeout = std::chrono::milliseconds(200);
    boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(settings);
    std::atomic<bool> connected{false};  // the connect has returned or raised
    std::atomic<bool> quiet{c.signals == Signals::kNone};  // no more signals come
    std::promise<pthread_t> connector;
    std::future<void> connecting = std::async(std::launch::async, [&] {
      connector.set_value(::pthread_self());
      ExpectSetupError([&] { transporter->Connect(listener.Spec()); },
                       "no connection within 200 ms", listener.Spec());
      connected = true;
      while (!quiet.load())  // the thread stays until the last signal is sent
        std::this_thread::yield();
    });
    // Signals the connecting thread every millisecond until it is done.
    const pthread_t thread = connector.get_future().get();
    std::thread signaller;
    if (c.signals != Signals::kNone) {
      signaller = std::thread([&] {
        while (!connected.load()) {
          ::pthread_kill(thread, SIGUSR2);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        quiet = true;
      });
    }
    const bool ended = connecting.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect still waits";
    listener.Close();  // refuses it, should it still wait
    connecting.get();
    if (signaller.joinable())
      signaller.join();
    transporter->Shutdown();
  }
}

}  // namespace
