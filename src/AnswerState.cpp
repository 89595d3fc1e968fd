// The shared answer state of a Responder and its control made on demand.
#include "detail/AnswerState.h"

#include <utility>

#include <boost/smart_ptr/make_shared.hpp>

#include "detail/InFlightCounter.h"
#include "detail/PeerLink.h"
#include "orvcore/SmallBlockAllocator.h"

namespace orvmarshal {
namespace detail {

AnswerState::AnswerState(const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link,
                         std::int64_t id, std::optional<Clock::time_point> deadline)
    : mInFlight(inFlight), mLink(link), mID(id), mDeadline(deadline) {
  if (mInFlight)
    mInFlight->Enter();
}

AnswerState::AnswerState(const boost::shared_ptr<InFlightCounter>& inFlight,
                         RequestControlPtr control)
    : mInFlight(inFlight),
      mLink(nullptr),
      mID(0),
      mDeadline(control ? control->Deadline() : std::nullopt) {
  if (mInFlight)
    mInFlight->Enter();
  if (control) {
    mControl = std::move(control);
    mMade.store(true, std::memory_order_seq_cst);
  }
}

AnswerState::~AnswerState() {
  LeaveCount();
}

void AnswerState::LeaveCount() {
  if (mInFlight) {
    mInFlight->Leave();
    mInFlight.reset();
  }
}

RequestControlPtr AnswerState::Control() {
  if (!mMade.load(std::memory_order_acquire)) {
    if (mLink == nullptr)
      return RequestControlPtr();  // not tracked: the session has no extension
    // The link is touched inside the once only: it runs while the
    // dispatcher still holds the link, or never.
    std::call_once(mMake, [this] {
      mControl = mLink->MakeControl(false, mID, mDeadline);
      mMade.store(true, std::memory_order_seq_cst);
    });
  }
  // An answer that came before the control was seen by the answerer is
  // finished here (see the Dekker pair in the header).
  if (mAnswered.load(std::memory_order_seq_cst))
    mControl->Finish();
  return mControl;
}

RequestControlPtr AnswerState::Made() const {
  return mMade.load(std::memory_order_acquire) ? mControl : RequestControlPtr();
}

bool AnswerState::Answer() {
  mAnswered.store(true, std::memory_order_seq_cst);
  if (!mMade.load(std::memory_order_seq_cst))
    return false;
  mControl->Finish();
  return mControl->IsCancelled();
}

void AnswerState::Answered() {
  LeaveCount();
}

bool AnswerState::IsCancelled() const {
  // Not made: not listed, so no cancel has reached it.
  return mMade.load(std::memory_order_acquire) && mControl->IsCancelled();
}

AnswerStatePtr MakeAnswerState(const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link,
                               std::int64_t id, std::optional<AnswerState::Clock::time_point> deadline) {
  return boost::allocate_shared<AnswerState>(
      orvcore::utility::SmallBlockAllocator::STLAllocator<AnswerState>(), inFlight, link, id,
      deadline);
}

AnswerStatePtr MakeAnswerState(const boost::shared_ptr<InFlightCounter>& inFlight,
                               RequestControlPtr control) {
  return boost::allocate_shared<AnswerState>(
      orvcore::utility::SmallBlockAllocator::STLAllocator<AnswerState>(), inFlight,
      std::move(control));
}

}  // namespace detail
}  // namespace orvmarshal
