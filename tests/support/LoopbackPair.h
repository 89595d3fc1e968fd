// LoopbackPair — a LoopbackTransporter listening under one spec, and raw
// client sessions (RawClient) that a test drives by hand: each writes the
// bytes it is given and collects, in order, every message that comes back.
//
// Waits are bounded (kWaitLimit) so that a broken peer fails a test instead
// of hanging it. Every RawClient operation is thread-safe; its transport
// handlers are bound to a weak pointer, so a client destroyed while a message
// is in flight is never touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "orvtransport/LoopbackTransporter.h"
#include "orvtransport/Transport.h"

namespace orvtest {

constexpr std::chrono::milliseconds kWaitLimit{5000};

// Polls predicate until it holds or limit has passed; returns its last value.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RawClient : public boost::enable_shared_from_this<RawClient> {
 public:
  // Raises orvtransport::TransportSetupError when nothing listens under spec.
  static boost::shared_ptr<RawClient> Connect(orvtransport::LoopbackTransporter& transporter,
                                              const std::string& spec) {
    boost::shared_ptr<RawClient> client(new RawClient(transporter.Connect(spec)));
    client->Attach();
    return client;
  }

  ~RawClient() {
    mSession->UnregisterHandler(&mDataRegistration);
    mSession->UnregisterHandler(&mCloseRegistration);
  }

  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  const orvtransport::SessionPtr& Session() const { return mSession; }

  // Writes text followed by one NUL, as a library peer does; true when queued.
  bool Send(const std::string& text) const {
    return mSession->Send(text.c_str(), text.size() + 1, orvtransport::SendCompletion()) ==
           orvtransport::TransportError_kNone;
  }
  // Writes the bytes exactly as given.
  bool SendBytes(const std::vector<unsigned char>& bytes) const {
    return mSession->Send(bytes.data(), bytes.size(), orvtransport::SendCompletion()) ==
           orvtransport::TransportError_kNone;
  }
  void Disconnect() const { mSession->Disconnect(); }

  // Every message received so far, each without its terminating NUL.
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReceived
    return mReceived;
  }
  // Waits until at least count messages have arrived (or kWaitLimit passed)
  // and returns every message received so far.
  std::vector<std::string> WaitForMessages(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mReceived
    mChanged.wait_for(lock, kWaitLimit, [&] { return mReceived.size() >= count; });
    return mReceived;
  }
  // Sends text, waits for the next message and returns it ("" when none came).
  std::string RoundTrip(const std::string& text) {
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mReceived
      before = mReceived.size();
    }
    if (!Send(text))
      return std::string();
    std::vector<std::string> received = WaitForMessages(before + 1);
    return received.size() > before ? received[before] : std::string();
  }
  // Waits (bounded) for the transport to report the session closed.
  bool WaitForClose() const {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mClosed
    return mChanged.wait_for(lock, kWaitLimit, [&] { return mClosed; });
  }

 private:
  explicit RawClient(orvtransport::SessionPtr session) : mSession(std::move(session)) {}

  void Attach() {
    using namespace boost::placeholders;
    boost::weak_ptr<RawClient> weak(shared_from_this());
    mDataRegistration =
        mSession->RegisterDataHandler(boost::bind(&RawClient::StaticOnData, weak, _2));
    mCloseRegistration =
        mSession->RegisterCloseHandler(boost::bind(&RawClient::StaticOnClose, weak));
    // A session refused at start comes back closed; its close may have been
    // reported before the handler was registered.
    if (mSession->IsDisconnected()) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mClosed
      mClosed = true;
    }
  }

  static orvtransport::TransportError StaticOnData(const boost::weak_ptr<RawClient>& weak,
                                                   const orvtransport::BytesPtr& bytes) {
    boost::shared_ptr<RawClient> self = weak.lock();
    if (!self)
      return orvtransport::TransportError_kNoReceiver;
    std::string text(bytes->begin(), bytes->end());
    if (!text.empty() && text.back() == '\0')
      text.pop_back();
    {
      std::lock_guard<std::mutex> lock(self->mMutex);  // guards mReceived
      self->mReceived.push_back(std::move(text));
    }
    self->mChanged.notify_all();
    return orvtransport::TransportError_kNone;
  }
  static orvtransport::TransportError StaticOnClose(const boost::weak_ptr<RawClient>& weak) {
    boost::shared_ptr<RawClient> self = weak.lock();
    if (!self)
      return orvtransport::TransportError_kNoReceiver;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);  // guards mClosed
      self->mClosed = true;
    }
    self->mChanged.notify_all();
    return orvtransport::TransportError_kNone;
  }

  const orvtransport::SessionPtr mSession;
  orvtransport::RegistrationId mDataRegistration = 0;
  orvtransport::RegistrationId mCloseRegistration = 0;
  mutable std::mutex mMutex;  // guards mReceived and mClosed
  mutable std::condition_variable mChanged;
  std::vector<std::string> mReceived;
  bool mClosed = false;
};

class LoopbackPair {
 public:
  explicit LoopbackPair(std::string spec = "loopback-test",
                        const orvtransport::LoopbackSettings& settings = {})
      : mSpec(std::move(spec)),
        mTransporter(orvtransport::LoopbackTransporter::Create(settings)),
        mServer(mTransporter->Listen(mSpec)) {}
  ~LoopbackPair() { Shutdown(); }

  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  const orvtransport::ServerPtr& Server() const { return mServer; }
  const boost::shared_ptr<orvtransport::LoopbackTransporter>& Transporter() const {
    return mTransporter;
  }
  const std::string& Spec() const { return mSpec; }

  // A new raw client session; the server's session-start handlers have run.
  boost::shared_ptr<RawClient> Connect() const { return RawClient::Connect(*mTransporter, mSpec); }

  // Closes every session (close handlers run) and joins the transport's
  // threads: no handler is called after it returns. Idempotent.
  void Shutdown() { mTransporter->Shutdown(); }

 private:
  const std::string mSpec;
  const boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  const orvtransport::ServerPtr mServer;
};

}  // namespace orvtest
