// The client's inner object: pending tables, sending, answers and pushes,
// loss of the connection, cancelling and completing.
#include "detail/RPCClientGremlin.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "detail/DispatchMessage.h"
#include "detail/Envelope.h"
#include "detail/NestedRequestRegistry.h"
#include "detail/OutgoingText.h"
#include "detail/RPCLogger.h"
#include "detail/ReceivedText.h"
#include "detail/ResponseDecoding.h"
#include "detail/TraceText.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {

namespace {

using orvtransport::TransportError;

// The process-wide request ID counter. Constant-initialised, so hosts' static
// objects may send during their own construction.
std::atomic<std::int32_t> gRequestIDCounter{1};

// Each trace site keeps its own state.
detail::TraceState gDroppedMessageTrace("orvmarshal", 5);
detail::TraceState gCallbackRaisedTrace("orvmarshal", 5);
detail::TraceState gTeardownRaisedTrace("orvmarshal", 5);
detail::TraceState gCloseRaisedTrace("orvmarshal", 5);

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TraceCallbackRaised(const char* kind, std::int64_t requestID) {
  std::exception_ptr error = std::current_exception();
  detail::TraceLazily(gCallbackRaisedTrace, [&] {
    return std::string("RPCClient: a callback raised for ") + kind + "=" +
           std::to_string(requestID) + ": " + DescribeException(error);
  });
}

// Reads what the response decoding reads before it calls a callback, so that
// a malformed answer raises here, while its request is still pending, and is
// dropped without losing the request.
void CheckAnswerDecodable(const detail::ClientMessageMembers& members) {
  if (members.mResult != nullptr)
    return;
  static const orvcore::JSONValue kEmpty;
  const orvcore::JSONValue& error = members.mError != nullptr ? *members.mError : kEmpty;
  // The low 32 bits are the code.
  const std::int32_t code =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(detail::ReadInteger(error, "code")));
  detail::ReadWideString(error, "message");
  if (IsLibraryErrorCode(code))
    detail::ReadWideString(error, "originalRequest");
}

void RequireObject(const orvcore::JSONValue& message, const char* operation) {
  if (orvcore::AsObject(message) == nullptr)
    throw std::invalid_argument(std::string(operation) + ": the message is not a JSON object");
}

}  // namespace

namespace detail {

std::int64_t NextRequestID() {
  for (;;) {
    // Unsigned arithmetic: the counter wraps from 2147483647 to -2147483648.
    std::uint32_t previous = static_cast<std::uint32_t>(gRequestIDCounter.fetch_add(1));
    std::int32_t id = static_cast<std::int32_t>(previous + 1u);
    if (id != 0)  // 0 means "not sent"
      return id;
  }
}

void SetRequestIDCounter(std::int32_t value) {
  gRequestIDCounter.store(value);
}

}  // namespace detail

RPCClientGremlin::RPCClientGremlin(orvtransport::SessionPtr session, std::u16string name,
                                   detail::PeerLinkPtr link)
    : mSession(std::move(session)), mDead(false), mName(std::move(name)), mLink(std::move(link)) {
  detail::LogClientSessionStart(mName, GetClientID(), mSession);
}

RPCClientGremlin::~RPCClientGremlin() {
  if (mLink)
    mLink->Stop();
  try {
    detail::LogClientSessionStop(mName, GetClientID(), mSession);
    ConnectionTerminated();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    detail::TraceLazily(gTeardownRaisedTrace, [&] {
      return "~RPCClientGremlin: teardown raised: " + DescribeException(error);
    });
  }
}

std::int64_t RPCClientGremlin::GetClientID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

std::int64_t RPCClientGremlin::SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                                           ErrorCallback onError, std::int64_t initialRequestID,
                                           const RequestOptions& options,
                                           std::int64_t requestID) {
  RequireObject(message, "SendRequest");
  // Built in place: each move of a boost::function calls its manager.
  PendingRequest entry{ResponseCallbacks(std::move(onResult), std::move(onError)),
                       initialRequestID};
  return StoreAndSend(message, "id", mRequests, std::move(entry), options,
                      requestID);
}

std::int64_t RPCClientGremlin::SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                                             ErrorCallbackEx onError,
                                             std::int64_t initialRequestID,
                                             const RequestOptions& options,
                                             std::int64_t requestID) {
  RequireObject(message, "SendRequestEx");
  PendingRequestEx entry{ResponseCallbacksEx(std::move(onResult), std::move(onError)),
                         initialRequestID, options.onEnd, options.failOnClose};
  return StoreAndSend(message, "xid", mRequestsEx, std::move(entry), options,
                      requestID);
}

void RPCClientGremlin::SendHello() {
  if (!mLink || !mSession)
    return;
  orvcore::JSONValue hello = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*hello, "id", orvcore::MakeInt(detail::kHelloID));
  orvcore::serialization::AddToObject(*hello, "method",
                                      orvcore::MakeString(detail::kHelloMethod));
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(mLink->MakeHello());
  orvcore::serialization::AddToObject(*hello, "params", params);
  mHelloPending.store(true);
  SendJSON(hello, detail::kHelloID, mSession);
}

template <class Entry>
std::int64_t RPCClientGremlin::StoreAndSend(const orvcore::JSONValue& message, const char* key,
                                            detail::PendingTable<Entry>& table, Entry&& entry,
                                            const RequestOptions& options,
                                            std::int64_t requestID) {
  if (requestID == 0)
    requestID = detail::NextRequestID();
  orvcore::serialization::AddToObject(*message, key, orvcore::MakeInt(requestID));
  // Only a server that announced deadlines gets the new member.
  if (options.deadline.count() > 0 && PeerHasFeature(detail::Feature_kDeadline))
    orvcore::serialization::AddToObject(*message, "deadline",
                                        orvcore::MakeInt(options.deadline.count()));
  {
    boost::mutex::scoped_lock lock(mMutex);  // guards the pending table
    // An entry still pending under this ID (the counter wrapped) is replaced;
    // its callbacks end up in `entry` and are released after the lock.
    table.Put(requestID, entry);
  }
  // In the table before the first byte leaves: an early answer finds it.
  bool sent;
  try {
    sent = SendJSON(message, requestID, mSession);
  } catch (...) {
    // The text could not be made (a value the serialiser does not know):
    // nothing was sent, the host gets the exception and no callback later.
    typename detail::PendingTable<Entry>::Taken dropped;
    TakeEntry(table, requestID, Take_kRemove, dropped);
    throw;
  }
  return sent ? requestID : 0;
}

template <class Entry>
bool RPCClientGremlin::TakeEntry(detail::PendingTable<Entry>& table, std::int64_t requestID,
                                 Take take, typename detail::PendingTable<Entry>::Taken& taken) {
  boost::mutex::scoped_lock lock(mMutex);  // guards the pending table and mDead
  switch (take) {
    case Take_kRemove:
      break;
    case Take_kRemoveUnlessDead:
      if (mDead)
        return false;
      break;
    case Take_kCopy:
      return !mDead && table.Copy(requestID, taken);
  }
  return table.Take(requestID, taken);
}

void RPCClientGremlin::SendNotification(orvcore::JSONValue message) {
  RequireObject(message, "SendNotification");
  SendJSON(message, 0, mSession);
}

bool RPCClientGremlin::SendJSON(const orvcore::JSONValue& message, std::int64_t requestID,
                                const orvtransport::SessionPtr& session) {
  detail::OutgoingText outgoing;
  orvcore::Utf8String& text = outgoing.Text();
  orvcore::serialization::AppendJSONUTF8String(*message, text);
  detail::LogRequest(mName, GetClientID(), session, requestID, text);
  return outgoing.Send(session);
}

TransportError RPCClientGremlin::OnDataReceived(orvtransport::SessionPtr session,
                                                orvtransport::BytesPtr bytes) {
  // Parsed where the bytes are; the text is made only for a record.
  const detail::ReceivedText text(std::move(bytes));
  const orvcore::JSONValue message = text.Parse(detail::ReceivedText::Payload_kKeptBuffer);
  // Found once for the routing, the extension, the matching and the checks.
  const detail::ClientMessageMembers members = detail::FindClientMessageMembers(message);
  if (mLink) {
    mLink->NoteReceived();
    if (TakeExtensionMessage(session, message, members, text))
      return orvtransport::TransportError_kNone;
  }
  // The session's reading waits for the callbacks: its silence does not count.
  detail::HandlerScope scope(mLink.get());
  switch (detail::ClassifyClientMessage(members)) {
    case detail::ClientMessageKind_kResponse:
      return OnResponse(session, message, members, text);
    case detail::ClientMessageKind_kResponseEx:
      return OnResponseEx(session, message, members, text);
    case detail::ClientMessageKind_kPush:
      detail::DispatchNotification(session, mName, GetClientID(), text, message);
      return orvtransport::TransportError_kNone;
    case detail::ClientMessageKind_kUnrecognized:
      break;
  }
  detail::LogResponse(mName, GetClientID(), session, -1, text);
  return orvtransport::TransportError_kUnrecognizedMessage;
}

TransportError RPCClientGremlin::OnResponse(orvtransport::SessionPtr session,
                                            const orvcore::JSONValue& message,
                                            const detail::ReceivedText& text) {
  return OnResponse(session, message, detail::FindClientMessageMembers(message), text);
}

TransportError RPCClientGremlin::OnResponseEx(orvtransport::SessionPtr session,
                                              const orvcore::JSONValue& message,
                                              const detail::ReceivedText& text) {
  return OnResponseEx(session, message, detail::FindClientMessageMembers(message), text);
}

TransportError RPCClientGremlin::OnResponse(const orvtransport::SessionPtr& session,
                                            const orvcore::JSONValue& message,
                                            const detail::ClientMessageMembers& members,
                                            const detail::ReceivedText& text) {
  // An "id" entry is removed before its callbacks run: it is called back once.
  return OnAnswer(session, message, members, text, "id", &detail::ClientMessageMembers::mID,
                  mRequests, Take_kRemoveUnlessDead, detail::DispatchResponse);
}

TransportError RPCClientGremlin::OnResponseEx(const orvtransport::SessionPtr& session,
                                              const orvcore::JSONValue& message,
                                              const detail::ClientMessageMembers& members,
                                              const detail::ReceivedText& text) {
  // An "xid" entry stays pending for later answers until completed or cancelled.
  return OnAnswer(session, message, members, text, "xid", &detail::ClientMessageMembers::mXid,
                  mRequestsEx, Take_kCopy, detail::DispatchResponseEx);
}

template <class Entry, class Callbacks>
TransportError RPCClientGremlin::OnAnswer(
    const orvtransport::SessionPtr& session, const orvcore::JSONValue& message,
    const detail::ClientMessageMembers& members, const detail::ReceivedText& text,
    const char* key, MemberOf idMember, detail::PendingTable<Entry>& table, Take take,
    bool (*dispatch)(std::int64_t, const orvcore::JSONValue&, const Callbacks&)) {
  const std::int64_t requestID = detail::ReadIntegerMember(members.*idMember);
  detail::LogResponse(mName, GetClientID(), session, requestID, text);
  CheckAnswerDecodable(members);

  typename detail::PendingTable<Entry>::Taken entry;
  if (!TakeEntry(table, requestID, take, entry))
    return orvtransport::TransportError_kNone;
  try {
    dispatch(requestID, message, entry->mCallbacks);
  } catch (...) {
    // A host callback raised; it does not reach the transport thread.
    TraceCallbackRaised(key, requestID);
  }
  if (entry->mInitialRequestID != 0)
    detail::FinishNestedRequest(requestID);
  return orvtransport::TransportError_kNone;
}

bool RPCClientGremlin::TakeExtensionMessage(const orvtransport::SessionPtr& session,
                                            const orvcore::JSONValue& message,
                                            const detail::ClientMessageMembers& members,
                                            const detail::ReceivedText& text) {
  if (members.mID != nullptr) {
    if (!mHelloPending.load() || detail::ReadIntegerMember(members.mID) != detail::kHelloID ||
        !mHelloPending.exchange(false))
      return false;
    detail::LogResponse(mName, GetClientID(), session, detail::kHelloID, text);
    // A base server's error answer (or anything but an object) agrees to nothing.
    const orvcore::JSONValue result = orvcore::serialization::GetVariantInObject(message, "result");
    boost::weak_ptr<RPCClientGremlin> weak(shared_from_this());
    mLink->Agree(orvcore::AsObject(result) != nullptr ? result : orvcore::MakeObject(), [weak] {
      if (boost::shared_ptr<RPCClientGremlin> self = weak.lock())
        self->OnSilentPeer();
    });
    return true;
  }
  if (mLink->Features() == 0)
    return false;
  if (members.mXid != nullptr) {
    if (!mLink->Has(detail::Feature_kEnd) || detail::FindMemberPointer(message, "end") == nullptr ||
        members.mResult != nullptr || members.mError != nullptr)
      return false;
    const std::int64_t xid = detail::ReadIntegerMember(members.mXid);
    detail::LogResponse(mName, GetClientID(), session, xid, text);
    OnStreamEnd(xid);
    return true;
  }
  if (members.mPush != nullptr)
    return false;
  const orvcore::Utf8String method = detail::ReadMethod(message);
  if (method == detail::kDrainingMethod && mLink->Has(detail::Feature_kDraining)) {
    detail::LogResponse(mName, GetClientID(), session, 0, text);
    OnDrainingNotice();
    return true;
  }
  if (method != detail::kHeartbeatMethod)
    return false;
  detail::LogResponse(mName, GetClientID(), session, 0, text);
  return true;
}

void RPCClientGremlin::SetDrainingListener(const boost::function<void()>& listener) {
  bool seen = false;
  {
    boost::mutex::scoped_lock lock(mDrainingMutex);  // guards the listener, the seen flag
    mDrainingListener = listener;
    seen = mDrainingSeen;
  }
  if (seen && listener)
    listener();
}

void RPCClientGremlin::OnDrainingNotice() {
  boost::function<void()> listener;
  {
    boost::mutex::scoped_lock lock(mDrainingMutex);  // guards the listener, the seen flag
    if (mDrainingSeen)
      return;  // told once
    mDrainingSeen = true;
    listener = mDrainingListener;
  }
  if (listener) {
    try {
      listener();
    } catch (...) {
      TraceCallbackRaised("draining", 0);
    }
  }
  // The answer: nothing more is sent here (the listener has moved new
  // requests elsewhere), so the server knows when it has read all.
  mLink->SendReserved(detail::kDrainingMethod, orvcore::MakeArray());
}

void RPCClientGremlin::OnStreamEnd(std::int64_t xid) {
  detail::PendingTable<PendingRequestEx>::Taken entry;
  if (!TakeEntry(mRequestsEx, xid, Take_kRemoveUnlessDead, entry))
    return;
  if (entry->mOnEnd) {
    try {
      entry->mOnEnd(xid);
    } catch (...) {
      TraceCallbackRaised("xid", xid);
    }
  }
  if (entry->mInitialRequestID != 0)
    detail::FinishNestedRequest(xid);
}

void RPCClientGremlin::SendCancel(const char* key, std::int64_t requestID) {
  if (!PeerHasFeature(detail::Feature_kCancel))
    return;
  orvcore::JSONValue target = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*target, key, orvcore::MakeInt(requestID));
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(target);
  mLink->SendReserved(detail::kCancelMethod, params);
}

void RPCClientGremlin::OnSilentPeer() {
  // The close handlers may come only once the socket gave up what it held;
  // the pending requests fail now.
  if (mSession)
    mSession->Disconnect();
  ConnectionTerminated();
}

TransportError RPCClientGremlin::OnSessionClose(orvtransport::SessionPtr /*session*/) {
  if (mLink)
    mLink->Stop();
  ConnectionTerminated();
  return orvtransport::TransportError_kNone;
}

void RPCClientGremlin::ConnectionTerminated() {
  detail::PendingTable<PendingRequest> failing;
  detail::PendingTable<PendingRequestEx> failingEx;
  bool dead;
  {
    boost::mutex::scoped_lock lock(mMutex);  // guards mRequests, mRequestsEx, mDead
    mRequests.MoveOut(failing);
    mRequestsEx.MoveOutIf(failingEx,
                          [](const PendingRequestEx& pending) { return pending.mFailOnClose; });
    dead = mDead;
  }
  // A dead client drops its entries; their callbacks are released here,
  // outside the lock, since releasing them may run host code.
  if (!dead) {
    static const char kText[] = "RPC connection terminated";
    const std::u16string text = orvcore::utility::AsciiToUTF16(kText, sizeof(kText) - 1);
    failing.ForEachAscending([&](std::int64_t id, PendingRequest& pending) {
      const ErrorCallback& onError = pending.mCallbacks.second;
      if (!onError)
        return;
      try {
        onError(ErrorCode_kConnectionTerminated, text, id);
      } catch (...) {
        TraceCallbackRaised("id", id);
      }
    });
    failingEx.ForEachAscending([&](std::int64_t id, PendingRequestEx& pending) {
      const ErrorCallbackEx& onError = pending.mCallbacks.second;
      if (!onError)
        return;
      try {
        onError(id, ErrorCode_kConnectionTerminated, text);
      } catch (...) {
        TraceCallbackRaised("xid", id);
      }
    });
  }
  failing.Clear();
  failingEx.Clear();
  detail::ClearNestedRequests(this);
}

void RPCClientGremlin::MarkDead() {
  ConnectionTerminated();
  boost::mutex::scoped_lock lock(mMutex);  // guards mDead
  mDead = true;
}

template <class Entry>
bool RPCClientGremlin::RemoveEntry(detail::PendingTable<Entry>& table, std::int64_t requestID,
                                   const char* key) {
  // Its callbacks are dropped without being called.
  typename detail::PendingTable<Entry>::Taken removed;
  if (!TakeEntry(table, requestID, Take_kRemove, removed))
    return false;
  SendCancel(key, requestID);
  if (removed->mInitialRequestID != 0)
    detail::FinishNestedRequest(requestID);
  return true;
}

bool RPCClientGremlin::CancelRequest(std::int64_t requestID, bool cancelNested) {
  return RemoveEntry(mRequests, requestID, "id") ||
         (cancelNested && detail::CancelNestedRequest(requestID, false));
}

bool RPCClientGremlin::CancelRequestEx(std::int64_t requestID, bool cancelNested) {
  return RemoveEntry(mRequestsEx, requestID, "xid") ||
         (cancelNested && detail::CancelNestedRequest(requestID, true));
}

bool RPCClientGremlin::CompleteRequestEx(std::int64_t requestID) {
  return CancelRequestEx(requestID, false);
}

TransportError RPCClientGremlin::StaticOnDataReceived(
    const boost::weak_ptr<RPCClientGremlin>& gremlin, const orvtransport::SessionPtr& session,
    const orvtransport::BytesPtr& bytes) {
  boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  try {
    return self->OnDataReceived(session, bytes);
  } catch (...) {
    // A malformed message from the peer: dropped, nothing else disturbed.
    std::exception_ptr error = std::current_exception();
    detail::TraceLazily(gDroppedMessageTrace, [&] {
      return "OnDataReceived: dropped a malformed message on session " +
             std::to_string(session ? session->GetID() : 0) + ": " + DescribeException(error);
    });
    return orvtransport::TransportError_kUnrecognizedMessage;
  }
}

TransportError RPCClientGremlin::StaticOnSessionClose(
    const boost::weak_ptr<RPCClientGremlin>& gremlin, const orvtransport::SessionPtr& session) {
  boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  try {
    return self->OnSessionClose(session);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    detail::TraceLazily(gCloseRaisedTrace,
                        [&] { return "OnSessionClose: raised: " + DescribeException(error); });
    return orvtransport::TransportError_kNone;
  }
}

}  // namespace orvmarshal
