// Registration that reports a taken name, and the error paths of function
// handlers: refused callers, parameters that do not convert, what a function
// throws.
#include "orvmarshal/RegisterFunction.h"

#include <atomic>
#include <utility>

#include <boost/make_shared.hpp>

#include "detail/RequestControl.h"
#include "detail/TraceText.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {

// Sends what function handlers answer and turns their failures into error responses. A
// StreamWriter passes a stream's answers, errors and end to a Pusher. Copies of a writer made by
// Ending share one StreamEnd, whose flag lets a single end go out, by Complete or when the last
// copy is destroyed. FunctionHandlerBase checks callers against its access rule and maps
// exceptions to error codes. RegisterHandler registers a handler, then looks it up to learn
// whether the name was taken.
HandlerError::HandlerError(std::int32_t code, const std::string& message)
    : std::runtime_error(message), mCode(code) {}

HandlerError::~HandlerError() = default;

namespace detail {

// Ends one stream when the last writer copy that shares it goes. Destroyed
// on whichever thread drops that copy; sends with no lock held.
class StreamEnd {
 public:
  StreamEnd(boost::shared_ptr<Pusher> pusher, std::int64_t xid)
      : mPusher(std::move(pusher)), mXid(xid) {}
  ~StreamEnd() {
    try {
      End();
    } catch (...) {
      // The end is lost with the session; a destructor raises nothing.
    }
  }
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;

  bool End() {
    // exchange returns the old value, so of several threads just one goes on to send. The flag is
    // set before the send: an end that fails to go out is not tried again by the destructor.
    if (mEnded.exchange(true))
      return false;
    return mPusher && mPusher->EndResponseEx(mXid);
  }
  bool Ended() const { return mEnded.load(); }

 private:
  const boost::shared_ptr<Pusher> mPusher;
  const std::int64_t mXid;
  std::atomic<bool> mEnded{false};  // set once by End
};

}  // namespace detail

// mControl is built from the members because the parameter has been moved from by then, so mPusher
// and mXid must stay declared before mControl.
StreamWriter::StreamWriter(boost::shared_ptr<Pusher> pusher, std::int64_t xid)
    : mPusher(std::move(pusher)), mXid(xid), mControl(mPusher ? mPusher->GetControl(mXid) : boost::shared_ptr<detail::RequestControl>()) {}

StreamWriter::~StreamWriter() = default;
StreamWriter::StreamWriter(const StreamWriter&) = default;
StreamWriter& StreamWriter::operator=(const StreamWriter&) = default;

StreamWriter StreamWriter::Ending(boost::shared_ptr<Pusher> pusher, std::int64_t xid) {
  // Copied, not moved: StreamEnd needs the pusher too, and with an empty one its End would send
  // nothing.
  StreamWriter writer(pusher, xid);
  writer.mEnd = boost::make_shared<detail::StreamEnd>(std::move(pusher), xid);
  return writer;
}

bool StreamWriter::WriteJSON(orvcore::JSONValue answer) const {
  if (!mPusher || IsCancelled() || (mEnd && mEnd->Ended()))
    return false;
  return mPusher->SendResponseExGeneral(mXid, std::move(answer));
}

bool StreamWriter::Fail(std::int32_t code, const std::string& message) const {
  if (!mPusher || IsCancelled() || (mEnd && mEnd->Ended()))
    return false;
  return mPusher->SendResponseEx(mXid, code, orvcore::utility::UTF8to16(message));
}

bool StreamWriter::Complete() const {
  // Going through mEnd marks the stream ended for the copies that share it: their later writes
  // return false and the destructor sends no second end.
  if (mEnd)
    return mEnd->End();
  return mPusher && mPusher->EndResponseEx(mXid);
}

bool StreamWriter::IsCancelled() const {
  return mControl && mControl->IsCancelled();
}

void StreamWriter::OnCancel(boost::function<void()> callback) const {
  if (mControl && callback)
    mControl->OnCancel(std::move(callback));
}

bool StreamWriter::GetDeadline(std::chrono::steady_clock::time_point& deadline) const {
  if (!mControl || !mControl->Deadline())
    return false;
  deadline = *mControl->Deadline();
  return true;
}

bool StreamWriter::IsDisconnected() const {
  // No pusher counts as disconnected here, while IsCancelled returns false for it.
  return !mPusher || mPusher->IsDisconnected();
}

namespace detail {

namespace {

TraceState gRefusedTrace("orvmarshal", 5);

}  // namespace

ParameterError::ParameterError(const std::string& text) : ConversionError(text) {}

ParameterError::~ParameterError() = default;

FunctionHandlerBase::FunctionHandlerBase(std::string name, std::size_t parameterCount,
                                         MethodKind kind, AccessRule rule)
    : mName(std::move(name)),
      mParameterCount(static_cast<std::uint32_t>(parameterCount)),
      mKind(kind),
      mRule(std::move(rule)) {}

FunctionHandlerBase::~FunctionHandlerBase() = default;

bool FunctionHandlerBase::Admits(const orvtransport::PeerInfo& peer) const {
  return mRule.Admits(peer);
}

bool FunctionHandlerBase::AllowsRuled(const orvtransport::PeerInfo& peer) const {
  if (mRule.Admits(peer))
    return true;
  // The text is built inside the lambda, so a refusal costs no string work here unless TraceLazily
  // calls it.
  TraceLazily(gRefusedTrace, [&] {
    return "refused \"" + mName + "\" to " + DescribePeer(peer) + " (allowed: " +
           mRule.Describe() + ")";
  });
  return false;
}

void FunctionHandlerBase::ThrowParameterError(std::size_t index,
                                              const std::exception& error) const {
  // For a handler named "Add", index 1 and the error "not a number", the text is "Add: parameter
  // 1: not a number".
  throw ParameterError(mName + ": parameter " + std::to_string(index) + ": " + error.what());
}

void FunctionHandlerBase::SendRefusal(Responder& responder) const {
  responder.SendError(ErrorCode_kAccessDenied, orvcore::utility::UTF8to16(kAccessDeniedText));
}

void FunctionHandlerBase::SendInvalidParams(Responder& responder,
                                            const ParameterError& error) const {
  responder.SendError(ErrorCode_kInvalidParams, orvcore::utility::UTF8to16(error.what()));
}

void FunctionHandlerBase::SendHandlerError(Responder& responder,
                                           const HandlerError& error) const {
  responder.SendError(error.Code(), orvcore::utility::UTF8to16(error.what()));
}

void FunctionHandlerBase::SendStreamFailure(const StreamWriter& writer) const {
  // Called from a catch block: rethrow to learn what was thrown.
  try {
    // With no exception being handled, this throw would call std::terminate. The order of the
    // clauses matters: HandlerError is a std::runtime_error, so below the std::exception clause it
    // would lose its own code to ErrorCode_kHandlerException.
    throw;
  } catch (const ParameterError& error) {
    writer.Fail(ErrorCode_kInvalidParams, error.what());
  } catch (const HandlerError& error) {
    writer.Fail(error.Code(), error.what());
  } catch (const std::exception& error) {
    writer.Fail(ErrorCode_kHandlerException,
                std::string("Got std::exception '") + error.what() + "'");
  } catch (...) {
    writer.Fail(ErrorCode_kHandlerException, "Got unknown exception");
  }
}

}  // namespace detail

// Success is judged by comparing handler pointers, so registering the same handler object again
// under its name does not throw. A terminated registrar raises std::logic_error, a taken name
// std::invalid_argument.
void RegisterHandler(const std::string& name,
                     const boost::shared_ptr<MessageHandlerBase>& handler) {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!registrar)
    throw std::logic_error("Register " + name + ": the registrar was terminated");
  registrar->Register(name.c_str(), handler);
  // The registrar keeps the first handler of a name: ours is there only if
  // the name was free, whoever registered concurrently.
  if (registrar->Find(name.c_str()).get() != handler.get())
    throw std::invalid_argument("Register " + name +
                                ": a handler is already registered under this name");
}

}  // namespace orvmarshal
