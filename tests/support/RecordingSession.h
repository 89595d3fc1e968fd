// RecordingSession — a transport Session test double that keeps every message
// sent, byte for byte, counts Disconnect calls, and can refuse sends.
//
// Thread-safe. Registered handlers are kept and can be driven by the test
// (Deliver, Close).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "orvtransport/Transport.h"

namespace orvtest {

class RecordingSession : public orvtransport::Session {
 public:
  explicit RecordingSession(std::uint64_t id = 1, std::string spec = "recording:peer")
      : mID(id), mSpec(std::move(spec)) {}

  // Refuse the sends numbered refuseFrom, refuseFrom+1, ... (0-based); -1: none.
  void RefuseSendsFrom(long refuseFrom) { mRefuseFrom = refuseFrom; }
  void SetTransporter(orvtransport::TransporterPtr transporter) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTransporter = std::move(transporter);
  }

  // Every accepted or refused send, as the bytes handed to Send.
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
  }
  // The sent texts without their terminating NUL.
  std::vector<std::string> SentTexts() const {
    std::vector<std::string> texts = Sent();
    for (std::string& text : texts) {
      if (!text.empty() && text.back() == '\0')
        text.pop_back();
    }
    return texts;
  }
  int DisconnectCount() const { return mDisconnects; }

  // Calls every registered data handler with the bytes of text (plus NUL when
  // withNul); returns the last handler's result.
  orvtransport::TransportError Deliver(const std::string& text, bool withNul = true) {
    auto bytes = boost::make_shared<std::vector<unsigned char> >(text.begin(), text.end());
    if (withNul)
      bytes->push_back(0);
    return DeliverBytes(bytes);
  }
  orvtransport::TransportError DeliverBytes(const orvtransport::BytesPtr& bytes) {
    std::vector<orvtransport::DataHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mDataHandlers
      for (auto& entry : mDataHandlers)
        handlers.push_back(entry.second);
    }
    orvtransport::TransportError result = orvtransport::TransportError_kNoReceiver;
    for (auto& handler : handlers)
      result = handler(Self(), bytes);
    return result;
  }
  // Calls every registered close handler once and marks the session closed.
  void Close() {
    mDisconnected = true;
    std::vector<orvtransport::SessionHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mCloseHandlers
      for (auto& entry : mCloseHandlers)
        handlers.push_back(entry.second);
    }
    for (auto& handler : handlers)
      handler(Self());
  }
  std::size_t HandlerCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDataHandlers.size() + mCloseHandlers.size();
  }
  void SetSelf(const boost::shared_ptr<RecordingSession>& self) { mSelf = self; }

  orvtransport::RegistrationId RegisterCloseHandler(
      const orvtransport::SessionHandler& h) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCloseHandlers[++mNextRegistration] = h;
    return mNextRegistration;
  }
  orvtransport::RegistrationId RegisterDataHandler(const orvtransport::DataHandler& h) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mDataHandlers[++mNextRegistration] = h;
    return mNextRegistration;
  }
  void UnregisterHandler(const orvtransport::RegistrationId* id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (id == nullptr)
      return;
    mCloseHandlers.erase(*id);
    mDataHandlers.erase(*id);
  }
  std::uint64_t GetID() const override { return mID; }
  orvtransport::TransportError Send(const void* data, std::size_t length,
                                    const orvtransport::SendCompletion&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    long index = static_cast<long>(mSent.size());
    mSent.emplace_back(static_cast<const char*>(data), length);
    if (mRefuseFrom >= 0 && index >= mRefuseFrom)
      return orvtransport::TransportError_kSendFailed;
    return orvtransport::TransportError_kNone;
  }
  void Disconnect() override {
    ++mDisconnects;
    mDisconnected = true;
  }
  bool IsDisconnected() const override { return mDisconnected; }
  orvtransport::TransporterPtr GetTransporter() const override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTransporter;
  }
  std::string GetSpec() const override { return mSpec; }

 private:
  orvtransport::SessionPtr Self() const { return mSelf.lock(); }

  const std::uint64_t mID;
  const std::string mSpec;
  std::atomic<long> mRefuseFrom{-1};
  std::atomic<int> mDisconnects{0};
  std::atomic<bool> mDisconnected{false};
  mutable std::mutex mMutex;  // guards the fields below
  std::vector<std::string> mSent;
  std::map<orvtransport::RegistrationId, orvtransport::DataHandler> mDataHandlers;
  std::map<orvtransport::RegistrationId, orvtransport::SessionHandler> mCloseHandlers;
  orvtransport::RegistrationId mNextRegistration = 0;
  orvtransport::TransporterPtr mTransporter;
  boost::weak_ptr<RecordingSession> mSelf;
};

// Makes a RecordingSession that knows its own shared pointer (handlers get it).
inline boost::shared_ptr<RecordingSession> MakeRecordingSession(
    std::uint64_t id = 1, std::string spec = "recording:peer") {
  auto session = boost::make_shared<RecordingSession>(id, std::move(spec));
  session->SetSelf(session);
  return session;
}

}  // namespace orvtest
