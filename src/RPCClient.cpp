// The client's outer object: registers the inner object's handlers with the
// session, forwards the host's calls, and tears down in order.
#include "orvmarshal/RPCClient.h"

#include <cstdint>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/NestedRequestRegistry.h"
#include "detail/PeerLink.h"
#include "detail/RPCClientGremlin.h"
#include "orvtransport/SocketTransporter.h"
#include "orvcore/Unicode.h"

namespace orvmarshal {

namespace {

// Whether a client on session says hello: always, never, or (by default)
// between processes, over the socket transport.
bool SaysHello(const orvtransport::SessionPtr& session, const ExtensionSettings& extensions) {
  if (!session)
    return false;
  switch (extensions.mode) {
    case ExtensionSettings::Mode_kOn:
      return true;
    case ExtensionSettings::Mode_kOff:
      return false;
    case ExtensionSettings::Mode_kAuto:
      break;
  }
  return dynamic_cast<orvtransport::SocketTransporter*>(session->GetTransporter().get()) !=
         nullptr;
}

}  // namespace

RPCClient::RPCClient(orvtransport::SessionPtr session, std::u16string name)
    : RPCClient(std::move(session), std::move(name), ExtensionSettings()) {}

RPCClient::RPCClient(orvtransport::SessionPtr session, std::u16string name,
                     const ExtensionSettings& extensions)
    : mSession(std::move(session)),
      mName(std::move(name)),
      mDataRegistration(0),
      mCloseRegistration(0) {
  mGremlin = boost::make_shared<RPCClientGremlin>(
      mSession, mName,
      SaysHello(mSession, extensions)
          ? detail::PeerLink::Create(mSession, mName, 0, extensions)
          : detail::PeerLinkPtr());
  if (!mSession)
    return;
  // The handlers hold only a weak pointer: once the inner object is gone they
  // return TransportError_kNoReceiver and touch nothing.
  boost::weak_ptr<RPCClientGremlin> weak(mGremlin);
  using boost::placeholders::_1;
  using boost::placeholders::_2;
  mDataRegistration = mSession->RegisterDataHandler(
      boost::bind(&RPCClientGremlin::StaticOnDataReceived, weak, _1, _2));
  mCloseRegistration = mSession->RegisterCloseHandler(
      boost::bind(&RPCClientGremlin::StaticOnSessionClose, weak, _1));
  mTransporter = mSession->GetTransporter();
  if (mTransporter)
    mTaskQueue = mTransporter->GetTaskQueue();
  // After the handlers: the answer may come at once.
  mGremlin->SendHello();
}

RPCClient::~RPCClient() {
  if (mSession) {
    mSession->UnregisterHandler(&mDataRegistration);
    mSession->UnregisterHandler(&mCloseRegistration);
    mSession.reset();
  }
  if (mGremlin) {
    // Fails every pending "id" request on this thread; catches what callbacks raise.
    mGremlin->MarkDead();
    mGremlin.reset();
  }
  mTaskQueue.reset();
  mName.clear();
  mTransporter.reset();
}

std::int64_t RPCClient::GetID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

RPCClient::RPCClient(orvtransport::SessionPtr session, const std::string& name)
    : RPCClient(std::move(session), orvcore::utility::UTF8to16(name)) {}

const std::u16string& RPCClient::GetName() const {
  return mName;
}

std::string RPCClient::GetNameUTF8() const {
  return orvcore::utility::UTF16to8(mName);
}

orvtransport::SessionPtr RPCClient::GetSession() const {
  return mSession;
}

orvtransport::TransporterPtr RPCClient::GetTransporter() const {
  return mTransporter;
}

std::int64_t RPCClient::SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                                    ErrorCallback onError, std::int64_t initialRequestID) {
  return SendRequestAs(0, std::move(message), std::move(onResult), std::move(onError),
                       initialRequestID);
}

std::int64_t RPCClient::SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                                    ErrorCallback onError, std::int64_t initialRequestID,
                                    const RequestOptions& options) {
  return SendRequestAs(0, std::move(message), std::move(onResult), std::move(onError),
                       initialRequestID, options);
}

std::int64_t RPCClient::SendRequestAs(std::int64_t takenID, orvcore::JSONValue message,
                                      ResultCallback onResult, ErrorCallback onError,
                                      std::int64_t initialRequestID,
                                      const RequestOptions& options) {
  if (!mGremlin)
    return 0;
  const std::int64_t requestID =
      mGremlin->SendRequest(std::move(message), std::move(onResult), std::move(onError),
                            initialRequestID, options, takenID);
  // Asked after every send: a request that went to a closed session fails
  // later, on the task queue's thread, instead of waiting for a close.
  if (mTaskQueue && (!mSession || mSession->IsDisconnected()))
    ClearRequest();
  if (initialRequestID != 0)
    detail::StartNestedRequest(requestID, initialRequestID, mGremlin);
  return requestID;
}

std::int64_t RPCClient::SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                                      ErrorCallbackEx onError, std::int64_t initialRequestID) {
  return SendRequestExAs(0, std::move(message), std::move(onResult), std::move(onError),
                         initialRequestID);
}

std::int64_t RPCClient::SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                                      ErrorCallbackEx onError, std::int64_t initialRequestID,
                                      const RequestOptions& options) {
  return SendRequestExAs(0, std::move(message), std::move(onResult), std::move(onError),
                         initialRequestID, options);
}

std::int64_t RPCClient::SendRequestExAs(std::int64_t takenID, orvcore::JSONValue message,
                                        ResultCallbackEx onResult, ErrorCallbackEx onError,
                                        std::int64_t initialRequestID,
                                        const RequestOptions& options) {
  if (!mGremlin)
    return 0;
  const std::int64_t requestID =
      mGremlin->SendRequestEx(std::move(message), std::move(onResult), std::move(onError),
                              initialRequestID, options, takenID);
  if (initialRequestID != 0)
    detail::StartNestedRequest(requestID, initialRequestID, mGremlin);
  return requestID;
}

void RPCClient::SendNotification(orvcore::JSONValue message) {
  if (mGremlin)
    mGremlin->SendNotification(std::move(message));
}

bool RPCClient::CancelRequest(std::int64_t requestID, bool cancelNested) {
  return mGremlin && mGremlin->CancelRequest(requestID, cancelNested);
}

bool RPCClient::CancelRequestEx(std::int64_t requestID, bool cancelNested) {
  return mGremlin && mGremlin->CancelRequestEx(requestID, cancelNested);
}

bool RPCClient::CompleteRequestEx(std::int64_t requestID) {
  return mGremlin && mGremlin->CompleteRequestEx(requestID);
}

bool RPCClient::PeerHasFeature(const char* feature) const {
  if (!mGremlin || feature == nullptr)
    return false;
  orvcore::JSONValue hello = orvcore::MakeObject();
  orvcore::JSONValue names = orvcore::MakeArray();
  orvcore::AsArray(names)->push_back(orvcore::MakeString(feature));
  orvcore::serialization::AddToObject(*hello, "features", names);
  const unsigned bits = detail::FeaturesOf(hello);
  return bits != 0 && mGremlin->PeerHasFeature(static_cast<detail::Feature>(bits));
}

void RPCClient::SetDrainingListener(const boost::function<void()>& listener) {
  if (mGremlin)
    mGremlin->SetDrainingListener(listener);
}

void RPCClient::ClearRequest() {
  if (!mGremlin)
    return;
  // A strong reference: an error callback may destroy this client while the
  // pending requests fail; the inner object lives until the routine is done.
  boost::shared_ptr<RPCClientGremlin> gremlin = mGremlin;
  if (!mTaskQueue) {
    // No task queue to post to: fail the pending requests here and now.
    gremlin->ConnectionTerminated();
    return;
  }
  // Posted, the routine keeps the inner object alive until it has run; it may
  // then be destroyed on the task queue's thread.
  mTaskQueue->Post(boost::bind(&RPCClientGremlin::ConnectionTerminated, gremlin), 0);
}

}  // namespace orvmarshal
