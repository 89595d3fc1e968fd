// Registration that reports a taken name, and the error paths of function
// handlers: refused callers, parameters that do not convert, what a function
// throws.
#include "orvmarshal/RegisterFunction.h"

#include <utility>

#include "detail/TraceText.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {

HandlerError::HandlerError(std::int32_t code, const std::string& message)
    : std::runtime_error(message), mCode(code) {}

HandlerError::~HandlerError() = default;

StreamWriter::StreamWriter(boost::shared_ptr<Pusher> pusher, std::int64_t xid)
    : mPusher(std::move(pusher)), mXid(xid) {}

bool StreamWriter::Fail(std::int32_t code, const std::string& message) const {
  return mPusher && mPusher->SendResponseEx(mXid, code, orvcore::utility::UTF8to16(message));
}

bool StreamWriter::IsDisconnected() const {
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
  TraceLazily(gRefusedTrace, [&] {
    return "refused \"" + mName + "\" to " + DescribePeer(peer) + " (allowed: " +
           mRule.Describe() + ")";
  });
  return false;
}

void FunctionHandlerBase::ThrowParameterError(std::size_t index,
                                              const std::exception& error) const {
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
