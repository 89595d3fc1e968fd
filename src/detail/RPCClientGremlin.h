// RPCClientGremlin — the state of one RPCClient, shared with the session's
// handlers (bound to a weak pointer), with routines posted by ClearRequest and
// with the nested-request registry (weak references).
//
// mMutex guards mRequests, mRequestsEx and mDead and is held only to read or
// change them: never while a callback runs, a message is sent or dispatched, a
// record is written, or the nested-request registry is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/Envelope.h"
#include "detail/PeerLink.h"
#include "detail/PendingTable.h"
#include "detail/ReceivedText.h"
#include "orvcore/JSON.h"
#include "orvmarshal/RPCClient.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

class RPCClientGremlin : public boost::enable_shared_from_this<RPCClientGremlin> {
 public:
  // link: the session's extension state; empty when the client does not
  // say hello.
  RPCClientGremlin(orvtransport::SessionPtr session, std::u16string name,
                   detail::PeerLinkPtr link = detail::PeerLinkPtr());
  ~RPCClientGremlin();

  RPCClientGremlin(const RPCClientGremlin&) = delete;
  RPCClientGremlin& operator=(const RPCClientGremlin&) = delete;

  // requestID 0 takes a new ID from the process-wide counter; another value
  // is one the caller took from it before (a request that waited to be sent).
  std::int64_t SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                           ErrorCallback onError, std::int64_t initialRequestID,
                           const RequestOptions& options = RequestOptions(),
                           std::int64_t requestID = 0);
  std::int64_t SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                             ErrorCallbackEx onError, std::int64_t initialRequestID,
                             const RequestOptions& options = RequestOptions(),
                             std::int64_t requestID = 0);
  // The hello, once, as the session's first message (when there is a link).
  void SendHello();
  // The server's draining notice: told once, to the listener set before or
  // after it came.
  void SetDrainingListener(const boost::function<void()>& listener);
  void OnDrainingNotice();
  bool PeerHasFeature(detail::Feature feature) const { return mLink && mLink->Has(feature); }
  void SendNotification(orvcore::JSONValue message);
  bool SendJSON(const orvcore::JSONValue& message, std::int64_t requestID,
                const orvtransport::SessionPtr& session);

  orvtransport::TransportError OnDataReceived(orvtransport::SessionPtr session,
                                              orvtransport::BytesPtr bytes);
  orvtransport::TransportError OnResponse(orvtransport::SessionPtr session,
                                          const orvcore::JSONValue& message,
                                          const detail::ReceivedText& text);
  orvtransport::TransportError OnResponseEx(orvtransport::SessionPtr session,
                                            const orvcore::JSONValue& message,
                                            const detail::ReceivedText& text);
  orvtransport::TransportError OnSessionClose(orvtransport::SessionPtr session);
  // Fails every pending "id" request with -10001 outside the lock, in
  // ascending order of ID, then removes this client's registry entries.
  void ConnectionTerminated();
  void MarkDead();

  bool CancelRequest(std::int64_t requestID, bool cancelNested);
  bool CancelRequestEx(std::int64_t requestID, bool cancelNested);
  bool CompleteRequestEx(std::int64_t requestID);

  static orvtransport::TransportError StaticOnDataReceived(
      const boost::weak_ptr<RPCClientGremlin>& gremlin, const orvtransport::SessionPtr& session,
      const orvtransport::BytesPtr& bytes);
  static orvtransport::TransportError StaticOnSessionClose(
      const boost::weak_ptr<RPCClientGremlin>& gremlin, const orvtransport::SessionPtr& session);

  // The client ID: this object's address.
  std::int64_t GetClientID() const;

 private:
  // Adds key (requestID, or a new ID when it is 0) to message, stores entry
  // under that ID, then sends. An exception from the serialiser removes the
  // entry and propagates.
  template <class Entry>
  std::int64_t StoreAndSend(const orvcore::JSONValue& message, const char* key,
                            detail::PendingTable<Entry>& table, Entry&& entry,
                            const RequestOptions& options, std::int64_t requestID);
  // The same, with the message's members found already.
  orvtransport::TransportError OnResponse(const orvtransport::SessionPtr& session,
                                          const orvcore::JSONValue& message,
                                          const detail::ClientMessageMembers& members,
                                          const detail::ReceivedText& text);
  orvtransport::TransportError OnResponseEx(const orvtransport::SessionPtr& session,
                                            const orvcore::JSONValue& message,
                                            const detail::ClientMessageMembers& members,
                                            const detail::ReceivedText& text);
  // The answer to the hello, the end of a stream, a heartbeat: true when
  // message was one of them.
  bool TakeExtensionMessage(const orvtransport::SessionPtr& session,
                            const orvcore::JSONValue& message,
                            const detail::ClientMessageMembers& members,
                            const detail::ReceivedText& text);
  void OnStreamEnd(std::int64_t xid);
  // Tells a server with the extension that the request was given up.
  void SendCancel(const char* key, std::int64_t requestID);
  // The server stayed silent: the session is closed and its requests fail now.
  void OnSilentPeer();
  enum Take {
    Take_kRemove,            // cancel, complete: whatever mDead says
    Take_kRemoveUnlessDead,  // answer to an "id" request
    Take_kCopy,              // answer to an "xid" request: the entry stays
  };
  // Removes (or copies) the entry under requestID out of table, under
  // mMutex; false when there is none, or, for an answer, when the client is
  // dead. The caller releases what it took, after the lock.
  template <class Entry>
  bool TakeEntry(detail::PendingTable<Entry>& table, std::int64_t requestID, Take take,
                 typename detail::PendingTable<Entry>::Taken& taken);
  // Removes the entry under requestID and its registry entry; false when
  // there is none.
  template <class Entry>
  bool RemoveEntry(detail::PendingTable<Entry>& table, std::int64_t requestID, const char* key);
  // Reads the ID (idMember of members, the member named key), records the
  // answer, matches it and runs the callbacks outside the lock; a callback's
  // exception is traced and stops here.
  typedef const orvcore::JSONValue* detail::ClientMessageMembers::*MemberOf;
  template <class Entry, class Callbacks>
  orvtransport::TransportError OnAnswer(
      const orvtransport::SessionPtr& session, const orvcore::JSONValue& message,
      const detail::ClientMessageMembers& members, const detail::ReceivedText& text,
      const char* key, MemberOf idMember, detail::PendingTable<Entry>& table,
      Take take, bool (*dispatch)(std::int64_t, const orvcore::JSONValue&, const Callbacks&));

  boost::mutex mMutex;                // guards mRequests, mRequestsEx, mDead
  orvtransport::SessionPtr mSession;  // released only when this object dies
  detail::PendingTable<PendingRequest> mRequests;      // the pending "id" requests
  detail::PendingTable<PendingRequestEx> mRequestsEx;  // the pending "xid" requests
  bool mDead;  // set once by MarkDead, never cleared
  std::u16string mName;
  const detail::PeerLinkPtr mLink;        // empty: no hello, the base protocol only
  std::atomic<bool> mHelloPending{false};  // sent, not yet answered
  boost::mutex mDrainingMutex;  // guards mDrainingListener, mDrainingSeen
  boost::function<void()> mDrainingListener;
  bool mDrainingSeen = false;  // set once by the notice, never cleared
};

namespace detail {
// A new request ID from the process-wide counter: 2 first; 0 is skipped.
std::int64_t NextRequestID();
// Tests only: the next ID taken is value + 1 (or the one after, for 0).
void SetRequestIDCounter(std::int32_t value);
}  // namespace detail

}  // namespace orvmarshal
