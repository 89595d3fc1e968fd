// The loopback session pieces: Endpoint, one side of a connection with its
// strand; LoopbackSession, the Session handle a host holds; ServerCore and
// LoopbackServer, a listening name with its handlers.
//
// Ownership: a host owns the client-side LoopbackSession; State keeps the
// server-side one alive while the connection is open. A handle owns its
// Endpoint; an Endpoint sees its handle and its peer through weak pointers, so
// a message queued for a session whose handle is gone is dropped. Dropping a
// handle disconnects it. Thread-safe throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/HandlerList.h"
#include "LoopbackState.h"

namespace orvtransport {
namespace loopback {

class LoopbackSession;

// The handlers of one listening name, shared by its server-side sessions.
struct ServerCore {
  HandlerList<SessionHandler> mStartHandlers;
  HandlerList<SessionHandler> mCloseHandlers;
  HandlerList<DataHandler> mRequestHandlers;
  // Set once by StopReading: the server's sessions take no more messages.
  std::atomic<bool> mReadingStopped{false};
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // server: the server's handlers on the server side, null on the client side.
  Endpoint(std::shared_ptr<State> state, std::uint64_t id, std::string spec,
           std::shared_ptr<ServerCore> server, boost::weak_ptr<Transporter> transporter);

  // Wiring, before the endpoint is shared with another thread.
  void SetHandle(const boost::shared_ptr<LoopbackSession>& handle) { mHandle = handle; }
  void SetPeer(const std::shared_ptr<Endpoint>& peer) { mPeer = peer; }

  RegistrationId RegisterCloseHandler(const SessionHandler& handler);
  RegistrationId RegisterDataHandler(const DataHandler& handler);
  void UnregisterHandler(RegistrationId id);
  std::uint64_t GetID() const { return mID; }
  TransportError Send(const void* data, std::size_t length);
  // Closes this side and the peer; idempotent.
  void Disconnect();
  bool IsDisconnected() const { return mClosed.load(std::memory_order_acquire); }
  boost::shared_ptr<Transporter> GetTransporter() const { return mTransporter.lock(); }
  const std::string& GetSpec() const { return mSpec; }
  const ServerCore* GetServer() const { return mServer.get(); }

  // Resumes a strand whose first message waits for a data handler.
  void Kick();
  // Takes no more messages, for good (later ones are dropped as they come):
  // done is called once the strand has delivered those queued before, or
  // dropped them when nobody can take them (no data handler, or closed).
  void StopReading(const boost::function<void()>& done);

  // Queues the server's start handlers as the first item of this strand; done
  // (when given) is set once they have run, or once the start waits: while
  // the server has no handler at all, the start (and all behind it) waits
  // for the first one, and a session that closes first never starts. False
  // when no worker will run it.
  bool QueueStart(const std::shared_ptr<std::promise<void> >& done);
  // Runs the start handlers on the calling thread; refused sessions close.
  void RunStart();
  // The server has a handler (start, close or request): a session may start.
  bool ServerCanStart() const;
  // Marks both sides closed without running any close handler, for a
  // connection that never started.
  void Abandon();

  // Runs a batch of queued items; called by one worker at a time.
  void RunStrand();

 private:
  enum ItemKind {
    ItemKind_kData,
    ItemKind_kStart,
    ItemKind_kClose,
    ItemKind_kLateClose,
    ItemKind_kReadingStopped  // StopReading's mark: what came before is delivered
  };
  struct Item {
    ItemKind kind;
    BytesPtr bytes;                             // kData
    RegistrationId id;                          // kLateClose
    std::shared_ptr<std::promise<void> > done;  // kStart
    boost::function<void()> reported;           // kReadingStopped
  };
  // Messages are taken no more (StopReading, here or on the server).
  bool ReadingStopped() const;
  // Under mStrandMutex, while the start waits and reading has stopped: drops
  // the messages queued behind the start and hands back the StopReading
  // reports waiting there.
  std::vector<boost::function<void()> > TakeUnstartedReads();

  // Queues an item; data is refused once closed or over the queue limit.
  bool Enqueue(Item item);
  // Marks this side closed and queues its close item; false if already closed.
  bool MarkClosed();
  // Own data handlers or, on the server side, the server's request handlers.
  bool HasDataHandlers() const;
  // The views of the data handler tables one run of the strand keeps.
  struct DataViews {
    HandlerList<DataHandler>::View own, server;
  };
  void Deliver(const Item& item, DataViews& views);
  void DeliverClose(const boost::shared_ptr<LoopbackSession>& handle);

  const std::shared_ptr<State> mState;
  const std::uint64_t mID;
  const std::string mSpec;
  const std::shared_ptr<ServerCore> mServer;
  const boost::weak_ptr<Transporter> mTransporter;
  // Set once by the wiring, then only read.
  boost::weak_ptr<LoopbackSession> mHandle;
  std::weak_ptr<Endpoint> mPeer;

  HandlerList<SessionHandler> mCloseHandlers;
  HandlerList<DataHandler> mDataHandlers;

  std::mutex mStrandMutex;
  // Under mStrandMutex. mItems: queued in order, taken by RunStrand.
  // mScheduled: set when the strand is handed to the pool, cleared by
  // RunStrand when it finds mItems empty or its first message waiting for a
  // data handler. mQueuedBytes: data bytes in mItems.
  // mCloseDelivered: set once the close item runs; later close handlers get a
  // call of their own.
  std::deque<Item> mItems;
  bool mScheduled = false;
  std::size_t mQueuedBytes = 0;
  bool mCloseDelivered = false;
  // mClosed: set once under mStrandMutex by MarkClosed or Abandon, never
  // cleared; read without the lock by IsDisconnected and Send.
  std::atomic<bool> mClosed{false};
  // mStarted: set once by RunStart; a session that never started closes
  // without the server's close handlers.
  std::atomic<bool> mStarted{false};
  // mRefused: set once by RunStart when a start handler refused the session.
  std::atomic<bool> mRefused{false};
  // mReadingStopped: set once by StopReading.
  std::atomic<bool> mReadingStopped{false};
};

// This process's ids, taken when called: both ends of a loopback connection
// are this process.
PeerInfo ThisProcessPeer();

class LoopbackSession : public Session {
 public:
  explicit LoopbackSession(std::shared_ptr<Endpoint> endpoint)
      : mEndpoint(std::move(endpoint)), mPeer(ThisProcessPeer()) {}
  ~LoopbackSession() override;

  RegistrationId RegisterCloseHandler(const SessionHandler& h) override;
  RegistrationId RegisterDataHandler(const DataHandler& h) override;
  void UnregisterHandler(const RegistrationId* id) override;
  std::uint64_t GetID() const override;
  TransportError Send(const void* data, std::size_t length,
                      const SendCompletion& completion) override;
  void Disconnect() override;
  bool IsDisconnected() const override;
  boost::shared_ptr<Transporter> GetTransporter() const override;
  std::string GetSpec() const override;
  const PeerInfo& GetPeerInfo() const override { return mPeer; }

 private:
  const std::shared_ptr<Endpoint> mEndpoint;
  const PeerInfo mPeer;  // taken when the connection was made
};

class LoopbackServer : public Server {
 public:
  LoopbackServer(std::shared_ptr<State> state, std::string spec);
  ~LoopbackServer() override;

  RegistrationId RegisterSessionStartHandler(const SessionHandler& h) override;
  RegistrationId RegisterSessionCloseHandler(const SessionHandler& h) override;
  RegistrationId RegisterRequestHandler(const DataHandler& h) override;
  void UnregisterHandler(const RegistrationId* id) override;
  std::string GetSpec() const override { return mSpec; }
  bool StopReading(const boost::function<void()>& done) override;

  const std::shared_ptr<ServerCore>& Core() const { return mCore; }

 private:
  const std::shared_ptr<State> mState;
  const std::string mSpec;
  const std::shared_ptr<ServerCore> mCore;
};

}  // namespace loopback
}  // namespace orvtransport
