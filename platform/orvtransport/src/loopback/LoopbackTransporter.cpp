/*
 * Pairs client and server sessions directly with each other, with one shared state behind them.
 * Connect looks up the server for a spec, builds two endpoints that are each other's peer,
 * registers both with the state, then runs or queues the server side's start. The state is started
 * on construction and shut down on request or on destruction; the task queue, servers and
 * endpoints are handed shared pointers to it.
 */
#include "orvtransport/LoopbackTransporter.h"

#include <future>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "LoopbackSession.h"
#include "LoopbackState.h"

namespace orvtransport {

namespace {

// The transporter's one task queue; it outlives the transporter harmlessly
// (Post then drops the task).
class LoopbackTaskQueue : public TaskQueue {
 public:
  explicit LoopbackTaskQueue(std::shared_ptr<loopback::State> state) : mState(std::move(state)) {}
  void Post(const boost::function<void()>& task, int /*flags*/) override { mState->Post(task); }

 private:
  const std::shared_ptr<loopback::State> mState;
};

}  // namespace

class LoopbackTransporter::Impl {
 public:
  // The queue is built from mState, so mState has to stay declared before mTaskQueue.
  explicit Impl(const Settings& settings)
      : mState(std::make_shared<loopback::State>(settings)),
        mTaskQueue(boost::make_shared<LoopbackTaskQueue>(mState)) {
    mState->Start();
  }
  // Runs also after an explicit Shutdown(), so the state's Shutdown has to bear a second call.
  ~Impl() { mState->Shutdown(); }

  const std::shared_ptr<loopback::State> mState;
  const boost::shared_ptr<TaskQueue> mTaskQueue;
};

// Connect calls shared_from_this(), which needs the transporter to be owned by a shared_ptr.
boost::shared_ptr<LoopbackTransporter> LoopbackTransporter::Create(const Settings& settings) {
  return boost::shared_ptr<LoopbackTransporter>(new LoopbackTransporter(settings));
}

LoopbackTransporter::LoopbackTransporter(const Settings& settings) : mImpl(new Impl(settings)) {}

LoopbackTransporter::~LoopbackTransporter() = default;

ServerPtr LoopbackTransporter::Listen(const std::string& spec) {
  return boost::make_shared<loopback::LoopbackServer>(mImpl->mState, spec);
}

SessionPtr LoopbackTransporter::Connect(const std::string& spec) {
  using loopback::Endpoint;
  using loopback::LoopbackSession;
  const std::shared_ptr<loopback::State>& state = mImpl->mState;
  std::shared_ptr<loopback::ServerCore> server = state->FindServer(spec);
  // Weak, so that a session does not keep its transporter alive.
  boost::weak_ptr<Transporter> self = boost::weak_ptr<LoopbackTransporter>(shared_from_this());

  std::uint64_t clientID = state->NextSessionID();
  std::uint64_t serverID = state->NextSessionID();
  auto client = std::make_shared<Endpoint>(state, clientID, spec, nullptr, self);
  // With clientID 7 and spec "a" the server side's spec is "a#7", which tells apart the clients of
  // one server.
  auto serverSide = std::make_shared<Endpoint>(state, serverID,
                                               spec + "#" + std::to_string(clientID), server, self);
  // Peers and handles are set before either endpoint is registered, so the state never gets a
  // half-built pair.
  client->SetPeer(serverSide);
  serverSide->SetPeer(client);
  auto clientHandle = boost::make_shared<LoopbackSession>(client);
  auto serverHandle = boost::make_shared<LoopbackSession>(serverSide);
  client->SetHandle(clientHandle);
  serverSide->SetHandle(serverHandle);

  // Only the server side's handle goes to the state; the client's goes to the caller alone.
  if (!state->AddSession(client, boost::shared_ptr<void>()) ||
      !state->AddSession(serverSide, serverHandle)) {
    // If the second AddSession failed, the client is already registered and has to come out again.
    client->Abandon();
    state->RemoveSession(clientID);
    throw TransportSetupError("loopback: cannot connect to \"" + spec +
                              "\": the transporter is shut down");
  }

  // The start handlers run on a transport thread; from one of our own threads
  // they run right here, since waiting for the pool could wait for ourselves.
  // A server without any handler yet holds the session until it has one
  // (the strand's first item waits), and Connect goes on.
  if (state->OnTransportThread() && serverSide->ServerCanStart()) {
    serverSide->RunStart();
    return clientHandle;
  }
  // Stays null on a transport thread, which then returns without waiting.
  std::shared_ptr<std::promise<void> > started;
  if (!state->OnTransportThread())
    started = std::make_shared<std::promise<void> >();
  if (!serverSide->QueueStart(started)) {
    client->Abandon();
    state->RemoveSession(clientID);
    // Both sides were registered by now, so both are removed.
    state->RemoveSession(serverID);
    throw TransportSetupError("loopback: cannot connect to \"" + spec +
                              "\": the transporter is shut down");
  }
  if (started)
    started->get_future().wait();
  return clientHandle;
}

boost::shared_ptr<TaskQueue> LoopbackTransporter::GetTaskQueue() {
  return mImpl->mTaskQueue;
}

void LoopbackTransporter::Shutdown() {
  mImpl->mState->Shutdown();
}

}  // namespace orvtransport
