// AnswerState — what the copies of one Responder share: whether the request
// was answered, its place in the server's in-flight count, and its
// RequestControl, which is made only when something asks for it.
//
// Most "id" requests are answered within their handler call and nobody asks
// whether they were cancelled: for them no RequestControl is made and
// nothing is listed at the session. The control is made on the first of:
// the handler asks for it (OnCancel, CurrentRequest for the requests it
// makes), or the handler returned with the request unanswered while a copy
// of its Responder is kept (the dispatcher makes it then and lists it, so a
// cancel can reach it). Until it is listed no cancel can reach the request,
// so a request without a control is not cancelled.
//
// Made by the dispatcher (or by a Responder's constructor) and shared by the
// Responder copies; one block from the small-block allocator. Any thread may
// call Control, Answer and IsCancelled. The answer state itself (Response) is
// touched by one thread at a time, as Responder's contract says.
//
// Making the control and answering meet in a Dekker pair over mMade and
// mAnswered (both seq_cst): the maker stores mMade, then loads mAnswered;
// the answerer stores mAnswered, then loads mMade. At least one of them sees
// the other's store and finishes the control, so an answered request never
// stays listed. Finish is idempotent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/RequestControl.h"
#include "orvmarshal/Sender.h"

namespace orvmarshal {
namespace detail {

class InFlightCounter;
class PeerLink;

class AnswerState final : public ControlSource {
 public:
  typedef RequestControl::Clock Clock;

  // A request whose control is made on demand at link (null for a session
  // without the extension: never); counted in inFlight (may be empty) until
  // its answer or until the state goes.
  AnswerState(const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link, std::int64_t id,
              std::optional<Clock::time_point> deadline);
  // A request whose control is given (may be empty: none).
  AnswerState(const boost::shared_ptr<InFlightCounter>& inFlight, RequestControlPtr control);
  ~AnswerState();
  AnswerState(const AnswerState&) = delete;
  AnswerState& operator=(const AnswerState&) = delete;

  Responder::ResponseType& State() { return mResponse; }
  // The control, made now if it is not yet; empty without the extension.
  RequestControlPtr Control() override;
  // The control if it was made; empty otherwise.
  RequestControlPtr Made() const;
  // Before the first answer is sent: its control (if made) is finished.
  // True when the answer is not to be sent (the client cancelled the
  // request).
  bool Answer();
  // After the first answer was sent (or dropped): the request leaves the
  // in-flight count.
  void Answered();
  bool IsCancelled() const;
  const std::optional<Clock::time_point>& Deadline() const { return mDeadline; }

 private:
  void LeaveCount();

  Responder::ResponseType mResponse = Responder::ResponseType_kResponsePending;
  // mInFlight: let go at the first answer, or with the state; touched by the
  // one thread that answers (or by the destructor).
  boost::shared_ptr<InFlightCounter> mInFlight;
  // What the control is made from: the link (the dispatcher's, alive until
  // the dispatcher has made the control of a kept request or found it not
  // kept; see DispatchRequest), the ID and the deadline.
  PeerLink* const mLink;
  const std::int64_t mID;
  const std::optional<Clock::time_point> mDeadline;
  // mControl: written once, under mMake, before mMade is stored; read only
  // after mMade was seen true. mAnswered: set once by Answer.
  std::once_flag mMake;
  RequestControlPtr mControl;
  std::atomic<bool> mMade{false};
  std::atomic<bool> mAnswered{false};
};

typedef boost::shared_ptr<AnswerState> AnswerStatePtr;

// One block from the small-block allocator.
AnswerStatePtr MakeAnswerState(const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link,
                               std::int64_t id, std::optional<AnswerState::Clock::time_point> deadline);
AnswerStatePtr MakeAnswerState(const boost::shared_ptr<InFlightCounter>& inFlight,
                               RequestControlPtr control);

}  // namespace detail
}  // namespace orvmarshal
