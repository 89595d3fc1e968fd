// Sender, Responder, Pusher — the reply objects through which a server answers
// requests and sends pushes.
//
// All three are copyable values; copies share the session. Any thread may send
// through them; they take no lock. Every answer is recorded in the traffic log
// before it is sent; a send the transport refuses disconnects the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

namespace detail {
class AnswerState;
class InFlightCounter;
class PeerLink;
class ReceivedText;
class RequestControl;
}  // namespace detail

// Sender — what every send needs: the session, and the endpoint's name and
// endpoint ID for the traffic log. Builds and sends success and error answers.
class ORVMARSHAL_API Sender {
 public:
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  ~Sender();

  orvtransport::SessionPtr GetSession() const;

 protected:
  Sender(orvtransport::SessionPtr session, const std::u16string& name, std::int64_t endpointID);

  // {"id"|"xid": id, "result": result}; true when the transport took the text.
  bool SendResultSuccess(std::int64_t id, bool ex, const orvcore::JSONValue& result);
  // {"id"|"xid": id, "error": {"code", "message"[, "originalRequest"]}};
  // "originalRequest" only when originalRequest is not empty.
  bool SendResultError(std::int64_t id, bool ex, std::int32_t code, const std::u16string& message,
                       const orvcore::Utf8String& originalRequest);

  orvtransport::SessionPtr mSession;  // may be empty: records are written, nothing is sent
  std::u16string mName;
  std::int64_t mEndpointID;
};

// Responder — the reply object of one "id" request. Allows exactly one
// answer: copies share the answer state, so an answer through any copy is seen
// by all; a second answer is a broken contract (orvcore::ContractError by
// default, nothing sent). Answer each request from one thread at a time.
// Destroying every copy without answering sends nothing.
class ORVMARSHAL_API Responder : public Sender {
 public:
  enum ResponseType : std::int32_t {
    ResponseType_kResponsePending = 0,
    ResponseType_kResponseResult = 1,
    ResponseType_kResponseError = 2
  };

  Responder(orvtransport::SessionPtr session, std::int64_t requestID, const std::u16string& name,
            std::int64_t endpointID, const orvcore::Utf8String& originalRequest);
  // The server's: the request counts in inFlight until it is answered, or
  // until every copy is gone unanswered (what a draining server waits for);
  // control, for a client that announced the extension, tells of the
  // client's cancel and deadline.
  Responder(orvtransport::SessionPtr session, std::int64_t requestID, const std::u16string& name,
            std::int64_t endpointID, const orvcore::Utf8String& originalRequest,
            const boost::shared_ptr<detail::InFlightCounter>& inFlight,
            boost::shared_ptr<detail::RequestControl> control = {});
  // As above with the request text shared, not copied (it is read only for
  // an error's "originalRequest"; null or empty for none).
  Responder(orvtransport::SessionPtr session, std::int64_t requestID, const std::u16string& name,
            std::int64_t endpointID, boost::shared_ptr<const orvcore::Utf8String> originalRequest,
            const boost::shared_ptr<detail::InFlightCounter>& inFlight,
            boost::shared_ptr<detail::RequestControl> control = {});
  // The server's receive path's: the request as received, its text made
  // only for an error's "originalRequest"; state, the answer state the
  // dispatcher made (its control made only when asked for).
  Responder(orvtransport::SessionPtr session, std::int64_t requestID, const std::u16string& name,
            std::int64_t endpointID, boost::shared_ptr<const detail::ReceivedText> received,
            boost::shared_ptr<detail::AnswerState> state);
  Responder(const Responder& other);
  Responder& operator=(const Responder& other);
  ~Responder();

  void SendGeneralResult(orvcore::JSONValue result);
  void SendError(std::int32_t code, const std::u16string& message);
  // Answers with an empty object as "result".
  void SendSimpleOK();
  // True once any copy has attempted an answer, accepted by the transport or not.
  bool DidSendResponse() const;
  // Marks this copy cancelled; answers stay possible.
  void Cancel();

  // The client gave the request up (a cancel from a client that announced
  // the extension, or its session closed). An answer after that is not sent
  // (it still counts as the one answer). False for a client without it.
  bool IsCancelled() const;
  // Calls callback once when the request is cancelled: at once on this
  // thread when it was already, else on the thread that learns of it (a
  // transport thread), with no lock held. Never called for a client without
  // the extension, or once the request was answered.
  void OnCancel(boost::function<void()> callback) const;
  // The deadline the client sent with the request; false when it sent none.
  bool GetDeadline(std::chrono::steady_clock::time_point& deadline) const;

  orvtransport::SessionPtr GetSession() const { return Sender::GetSession(); }
  // Raise std::logic_error on a Responder without a session.
  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;

 private:
  // Marks the request done at its link; true when its answer is not sent.
  bool AnswerDropped() const;
  // Leaves the in-flight count at the first answer.
  void Answered();
  ResponseType& Response() const;

  std::int64_t mRequestID;
  // The request as received, shared by the copies: its text, or (from the
  // receive path) the message it is made of when an error needs it.
  boost::shared_ptr<const orvcore::Utf8String> mOriginalRequest;
  boost::shared_ptr<const detail::ReceivedText> mReceived;
  // Shared by all copies: the answer, the in-flight count's hold, the
  // request's control (made when asked for; none without the extension).
  boost::shared_ptr<detail::AnswerState> mState;
  bool mCancelled;  // per copy
};

// Pusher — sends answers to "xid" requests and pushes on one session. Keeps no
// state: any number of answers may be sent for one xid. Returns false when
// the session is empty or the transport refused (the session is then
// disconnected).
class ORVMARSHAL_API Pusher : public Sender {
 public:
  Pusher(orvtransport::SessionPtr session, const std::u16string& name, std::int64_t endpointID);
  // The server's, with the extension state of its session.
  Pusher(orvtransport::SessionPtr session, const std::u16string& name, std::int64_t endpointID,
         boost::shared_ptr<detail::PeerLink> link);
  Pusher(const Pusher& other);
  Pusher& operator=(const Pusher& other);
  ~Pusher();

  // Adds "push": true to the host's object itself, then sends it. Raises
  // std::invalid_argument when message is not a JSON object.
  bool SendPushNotification(orvcore::JSONValue message);
  // Both send nothing and return false once the client cancelled xid.
  bool SendResponseEx(std::int64_t xid, std::int32_t code, const std::u16string& message);
  bool SendResponseExGeneral(std::int64_t xid, orvcore::JSONValue result);
  // Ends the stream of xid: a client that announced "end" is told that no
  // answer follows (its Stream completes); without the extension nothing is
  // sent. True when the end was sent; once per xid.
  bool EndResponseEx(std::int64_t xid);
  // As Responder's, for the "xid" request xid.
  bool IsCancelled(std::int64_t xid) const;
  void OnCancel(std::int64_t xid, boost::function<void()> callback) const;
  bool GetDeadline(std::int64_t xid, std::chrono::steady_clock::time_point& deadline) const;
  // The request's state, when the session has the extension (for StreamWriter).
  boost::shared_ptr<detail::RequestControl> GetControl(std::int64_t xid) const;

  // Raise std::logic_error on a Pusher without a session.
  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;

 private:
  boost::shared_ptr<detail::PeerLink> mLink;  // empty for a Pusher the host made
};

}  // namespace orvmarshal
