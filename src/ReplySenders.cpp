// Sender, Responder, Pusher: building answers and pushes, recording them in
// the traffic log and handing them to the transport.
#include "orvmarshal/Sender.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/any.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "detail/AnswerState.h"
#include "detail/Envelope.h"
#include "detail/PeerLink.h"
#include "detail/InFlightCounter.h"
#include "detail/OutgoingText.h"
#include "detail/ReceivedText.h"
#include "detail/RPCLogger.h"
#include "detail/RequestControl.h"
#include "detail/TraceText.h"
#include "orvcore/Config.h"
#include "orvcore/Contract.h"
#include "orvcore/Unicode.h"

namespace orvmarshal {

namespace {

// Trace state of Responder::SendError ("orvmarshal", level 0).
detail::TraceState sSendErrorTrace("orvmarshal", 0);

const char* IdKey(bool ex) {
  return ex ? "xid" : "id";
}

// A second answer through a Responder: report the broken contract. Returns
// when the contract service returns; otherwise its exception leaves the caller
// before anything has changed.
void ReportSecondAnswer(const char* function, long line) {
  if (orvcore::debug::BreakAfterContractDialog("*mResponse == ResponseType_kResponsePending",
                                               __FILE__, function, line) &&
      orvcore::debug::IsDebuggerAttached()) {
#if defined(_MSC_VER)
    __debugbreak();
#else
    __builtin_trap();
#endif
  }
  orvcore::config::ThrowError(
      orvcore::config::ErrorLevel_kContract,
      "$$$/orvcore/utility/Error/Contract/InputContractViolation=An input contract violation has "
      "occurred!",
      105, 25, true);
}

// Records an answer's text and sends it; the record is written whatever the
// send's outcome.
bool SendAnswerText(detail::OutgoingText& text, const std::u16string& name,
                    std::int64_t endpointID, const orvtransport::SessionPtr& session,
                    std::int64_t id) {
  detail::LogResponse(name, endpointID, session, id, text.Text());
  return text.Send(session);
}

// Serialises an answer object, records it and sends it.
bool SendAnswer(const boost::any& answer, const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session, std::int64_t id) {
  detail::OutgoingText text;
  orvcore::serialization::AppendJSONUTF8String(answer, text.Text());
  return SendAnswerText(text, name, endpointID, session, id);
}

// Sends a success answer, byte for byte what serialising the object
// {"id"|"xid": id, "result": ...} writes: members in key order ("id" <
// "result" < "xid"), no spaces. The result's text is written after the head,
// so that nothing is moved, and no answer object is built or freed; an
// empty result is written as null. resultText, when given, is the result's
// text already written.
bool SendSuccessAnswer(std::int64_t id, bool ex, const orvcore::JSONValue& result,
                       const char* resultText, const std::u16string& name,
                       std::int64_t endpointID, const orvtransport::SessionPtr& session) {
  char digits[24];
  const std::size_t digitCount =
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, id).ptr - digits);
  detail::OutgoingText answer;
  orvcore::Utf8String& text = answer.Text();
  if (ex) {
    text.append("{\"result\":");
  } else {
    text.append("{\"id\":").append(digits, digitCount).append(",\"result\":");
  }
  if (resultText != nullptr)
    text.append(resultText);
  else if (result)
    orvcore::serialization::AppendJSONUTF8String(*result, text);
  else
    text.append("null");
  if (ex)
    text.append(",\"xid\":").append(digits, digitCount);
  text.push_back('}');
  return SendAnswerText(answer, name, endpointID, session, id);
}

// Moves a Responder's shared state from pending to answered with a result;
// a second answer is reported first.
void BeginResultAnswer(Responder::ResponseType& state) {
  if (state != Responder::ResponseType_kResponsePending)
    ReportSecondAnswer("orvmarshal::Responder::SendGeneralResult", __LINE__);
  state = Responder::ResponseType_kResponseResult;
}

// The session must be there for the calls that ask it directly.
const orvtransport::SessionPtr& RequireSession(const orvtransport::SessionPtr& session,
                                               const char* function) {
  if (!session)
    throw std::logic_error(std::string(function) + ": the reply object has no session");
  return session;
}

// What an error answer may take beyond the size of the request it answers.
const std::size_t kErrorAnswerSlack = 256;

// "originalRequest" for an error answer that holds everything else already:
// the request, cut at its end where its escaped form (six bytes for a NUL,
// two for a quote) would make the answer larger than the request plus
// kErrorAnswerSlack. A peer never gets back much more than it sent.
orvcore::Utf8String FittedRequest(const boost::any& answer, const orvcore::Utf8String& request) {
  // The member's name, its quotes, the colon and the comma before it.
  const std::size_t member = std::char_traits<char>::length("originalRequest") + 6;
  const std::size_t rest = orvcore::serialization::GetJSONUTF8String(answer).size() + member + 1;
  const std::size_t limit = request.size() + kErrorAnswerSlack;
  const std::size_t room = rest < limit ? limit - rest : 0;
  const std::size_t kept = orvcore::serialization::JSONStringPrefixFitting(request, room);
  return kept == request.size() ? request : request.substr(0, kept);
}

}  // namespace

// --- Sender ---

Sender::Sender(orvtransport::SessionPtr session, const std::u16string& name,
               std::int64_t endpointID)
    : mSession(std::move(session)), mName(name), mEndpointID(endpointID) {}

Sender::Sender(const Sender& other) = default;
Sender& Sender::operator=(const Sender& other) = default;
Sender::~Sender() = default;

orvtransport::SessionPtr Sender::GetSession() const {
  return mSession;
}

bool Sender::SendResultSuccess(std::int64_t id, bool ex, const orvcore::JSONValue& result) {
  return SendSuccessAnswer(id, ex, result, nullptr, mName, mEndpointID, mSession);
}

bool Sender::SendResultError(std::int64_t id, bool ex, std::int32_t code,
                             const std::u16string& message,
                             const orvcore::Utf8String& originalRequest) {
  orvcore::JSONValue error = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*error, "code", orvcore::MakeInt(code));
  orvcore::serialization::AddToObject(*error, "message",
                                      orvcore::MakeString(orvcore::utility::UTF16to8(message)));

  // The error object is new and ours alone, so it is added itself, not copied.
  orvcore::JSONValue answer = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*answer, IdKey(ex), orvcore::MakeInt(id));
  orvcore::serialization::AddToObject(*answer, "error", error);
  if (!originalRequest.empty())
    orvcore::serialization::AddToObject(*error, "originalRequest",
                                        orvcore::MakeString(FittedRequest(*answer, originalRequest)));
  return SendAnswer(*answer, mName, mEndpointID, mSession, id);
}

// --- Responder ---

Responder::Responder(orvtransport::SessionPtr session, std::int64_t requestID,
                     const std::u16string& name, std::int64_t endpointID,
                     const orvcore::Utf8String& originalRequest)
    : Responder(std::move(session), requestID, name, endpointID, originalRequest,
                boost::shared_ptr<detail::InFlightCounter>()) {}

Responder::Responder(orvtransport::SessionPtr session, std::int64_t requestID,
                     const std::u16string& name, std::int64_t endpointID,
                     const orvcore::Utf8String& originalRequest,
                     const boost::shared_ptr<detail::InFlightCounter>& inFlight,
                     boost::shared_ptr<detail::RequestControl> control)
    : Responder(std::move(session), requestID, name, endpointID,
                originalRequest.empty()
                    ? boost::shared_ptr<const orvcore::Utf8String>()
                    : boost::make_shared<const orvcore::Utf8String>(originalRequest),
                inFlight, std::move(control)) {}

Responder::Responder(orvtransport::SessionPtr session, std::int64_t requestID,
                     const std::u16string& name, std::int64_t endpointID,
                     boost::shared_ptr<const orvcore::Utf8String> originalRequest,
                     const boost::shared_ptr<detail::InFlightCounter>& inFlight,
                     boost::shared_ptr<detail::RequestControl> control)
    : Sender(std::move(session), name, endpointID),
      mRequestID(requestID),
      mOriginalRequest(std::move(originalRequest)),
      mState(detail::MakeAnswerState(inFlight, std::move(control))),
      mCancelled(false) {}

Responder::Responder(orvtransport::SessionPtr session, std::int64_t requestID,
                     const std::u16string& name, std::int64_t endpointID,
                     boost::shared_ptr<const detail::ReceivedText> received,
                     boost::shared_ptr<detail::AnswerState> state)
    : Sender(std::move(session), name, endpointID),
      mRequestID(requestID),
      mReceived(std::move(received)),
      mState(std::move(state)),
      mCancelled(false) {}

Responder::ResponseType& Responder::Response() const {
  return mState->State();
}

void Responder::Answered() {
  // Copies are answered from one thread at a time.
  mState->Answered();
}

Responder::Responder(const Responder& other) = default;
Responder& Responder::operator=(const Responder& other) = default;
Responder::~Responder() = default;

// The answer of a cancelled request is not sent: its client forgot it.
bool Responder::AnswerDropped() const {
  return mState->Answer();
}

void Responder::SendGeneralResult(orvcore::JSONValue result) {
  BeginResultAnswer(Response());
  if (!AnswerDropped())
    SendResultSuccess(mRequestID, false, result);
  Answered();
}

void Responder::SendError(std::int32_t code, const std::u16string& message) {
  if (sSendErrorTrace.Enabled())
    detail::TraceIfEnabled(sSendErrorTrace, "SendError: " + orvcore::utility::UTF16to8(message));
  if (Response() != ResponseType_kResponsePending)
    ReportSecondAnswer("orvmarshal::Responder::SendError", __LINE__);
  Response() = ResponseType_kResponseError;
  static const orvcore::Utf8String kNoRequest;
  if (!AnswerDropped())
    SendResultError(mRequestID, false, code, message,
                    mReceived          ? mReceived->Text()
                    : mOriginalRequest ? *mOriginalRequest
                                       : kNoRequest);
  Answered();
}

// The empty object's text is known, so no object is built for it.
void Responder::SendSimpleOK() {
  BeginResultAnswer(Response());
  if (!AnswerDropped())
    SendSuccessAnswer(mRequestID, false, orvcore::JSONValue(), "{}", mName, mEndpointID,
                      mSession);
  Answered();
}

bool Responder::DidSendResponse() const {
  return Response() != ResponseType_kResponsePending;
}

void Responder::Cancel() {
  mCancelled = true;
}

bool Responder::IsCancelled() const {
  return mState->IsCancelled();
}

void Responder::OnCancel(boost::function<void()> callback) const {
  if (!callback)
    return;
  if (const boost::shared_ptr<detail::RequestControl> control = mState->Control())
    control->OnCancel(std::move(callback));
}

bool Responder::GetDeadline(std::chrono::steady_clock::time_point& deadline) const {
  if (!mState->Deadline())
    return false;
  deadline = *mState->Deadline();
  return true;
}

std::uint64_t Responder::GetSessionID() const {
  return RequireSession(mSession, "orvmarshal::Responder::GetSessionID")->GetID();
}

bool Responder::IsDisconnected() const {
  return RequireSession(mSession, "orvmarshal::Responder::IsDisconnected")->IsDisconnected();
}

// --- Pusher ---

Pusher::Pusher(orvtransport::SessionPtr session, const std::u16string& name,
               std::int64_t endpointID)
    : Sender(std::move(session), name, endpointID) {}

Pusher::Pusher(orvtransport::SessionPtr session, const std::u16string& name,
               std::int64_t endpointID, boost::shared_ptr<detail::PeerLink> link)
    : Sender(std::move(session), name, endpointID), mLink(std::move(link)) {}

Pusher::Pusher(const Pusher& other) = default;
Pusher& Pusher::operator=(const Pusher& other) = default;
Pusher::~Pusher() = default;

bool Pusher::SendPushNotification(orvcore::JSONValue message) {
  if (orvcore::AsObject(message) == nullptr)
    throw std::invalid_argument(
        "orvmarshal::Pusher::SendPushNotification: the message must be a JSON object");
  orvcore::serialization::AddToObject(*message, "push", boost::any(true));
  detail::OutgoingText outgoing;
  orvcore::Utf8String& text = outgoing.Text();
  orvcore::serialization::AppendJSONUTF8String(*message, text);
  detail::LogPush(mName, mEndpointID, mSession, 0, text);
  return outgoing.Send(mSession);
}

bool Pusher::SendResponseEx(std::int64_t xid, std::int32_t code, const std::u16string& message) {
  if (IsCancelled(xid))
    return false;
  return SendResultError(xid, true, code, message, orvcore::Utf8String());
}

bool Pusher::SendResponseExGeneral(std::int64_t xid, orvcore::JSONValue result) {
  if (IsCancelled(xid))
    return false;
  return SendResultSuccess(xid, true, result);
}

boost::shared_ptr<detail::RequestControl> Pusher::GetControl(std::int64_t xid) const {
  // Without the extension the session tracks nothing: no look-up.
  if (!mLink || mLink->Features() == 0)
    return boost::shared_ptr<detail::RequestControl>();
  return mLink->Find(true, xid);
}

bool Pusher::IsCancelled(std::int64_t xid) const {
  const boost::shared_ptr<detail::RequestControl> control = GetControl(xid);
  return control && control->IsCancelled();
}

void Pusher::OnCancel(std::int64_t xid, boost::function<void()> callback) const {
  const boost::shared_ptr<detail::RequestControl> control = GetControl(xid);
  if (control && callback)
    control->OnCancel(std::move(callback));
}

bool Pusher::GetDeadline(std::int64_t xid, std::chrono::steady_clock::time_point& deadline) const {
  const boost::shared_ptr<detail::RequestControl> control = GetControl(xid);
  if (!control || !control->Deadline())
    return false;
  deadline = *control->Deadline();
  return true;
}

bool Pusher::EndResponseEx(std::int64_t xid) {
  const boost::shared_ptr<detail::RequestControl> control = GetControl(xid);
  if (!control)
    return false;  // no extension, or ended already
  control->Finish();
  if (control->IsCancelled() || !mLink->Has(detail::Feature_kEnd))
    return false;
  orvcore::JSONValue end = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*end, "xid", orvcore::MakeInt(xid));
  orvcore::serialization::AddToObject(*end, "end", boost::any(true));
  detail::OutgoingText text;
  orvcore::serialization::AppendJSONUTF8String(*end, text.Text());
  return SendAnswerText(text, mName, mEndpointID, mSession, xid);
}

std::uint64_t Pusher::GetSessionID() const {
  return RequireSession(mSession, "orvmarshal::Pusher::GetSessionID")->GetID();
}

bool Pusher::IsDisconnected() const {
  return RequireSession(mSession, "orvmarshal::Pusher::IsDisconnected")->IsDisconnected();
}

}  // namespace orvmarshal
