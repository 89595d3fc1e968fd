/*
 * Opens a client session and moves what arrives on it into an AnswerBox, so the callbacks only
 * post and the reader takes answers at its own pace. PostingCallbacks and PostingCallbacksEx do
 * this for results and errors, PushForwarder for notifications, and the kind in each Answer tells
 * the reader which one came. Connection builds transporter, session and client in that order and
 * takes them down in reverse.
 */
#include "ClientSupport.h"

#include <boost/make_shared.hpp>

#include "Arguments.h"
#include "Output.h"
#include "WireTap.h"

namespace orvrpc {

const char16_t kClientName[] = u"orvrpc-client";

orvmarshal::ResponseCallbacks PostingCallbacks(const std::shared_ptr<AnswerBox>& box) {
  orvmarshal::ResultCallback onResult = [box](const orvcore::JSONValue& result, std::int64_t id) {
    Answer answer;
    answer.mRequestID = id;
    answer.mValue = result;
    box->Post(std::move(answer));
  };
  orvmarshal::ErrorCallback onError = [box](std::int32_t code, const std::u16string& message,
                                            std::int64_t id) {
    Answer answer;
    answer.mKind = Answer::Kind_kError;
    answer.mRequestID = id;
    answer.mCode = code;
    answer.mMessage = message;
    box->Post(std::move(answer));
  };
  return orvmarshal::ResponseCallbacks(onResult, onError);
}

orvmarshal::ResponseCallbacksEx PostingCallbacksEx(const std::shared_ptr<AnswerBox>& box) {
  orvmarshal::ResponseCallbacks plain = PostingCallbacks(box);
  // Only the argument order differs from the plain callbacks. Capturing plain by value also keeps
  // the box alive.
  orvmarshal::ResultCallbackEx onResult =
      [plain](std::int64_t id, const orvcore::JSONValue& result) { plain.first(result, id); };
  orvmarshal::ErrorCallbackEx onError = [plain](std::int64_t id, std::int32_t code,
                                                const std::u16string& message) {
    plain.second(code, message, id);
  };
  return orvmarshal::ResponseCallbacksEx(onResult, onError);
}

PushForwarder::PushForwarder(std::string method, std::uint32_t parameterCount,
                             std::shared_ptr<AnswerBox> box)
    : mMethod(std::move(method)), mParameterCount(parameterCount), mBox(std::move(box)) {}

bool PushForwarder::HandleNotification(const orvtransport::SessionPtr&,
                                       const orvcore::JSONArray& params) const {
  // The array is copied because the Answer is read later, when params may be gone.
  orvcore::JSONValue copy = orvcore::MakeArray();
  *orvcore::AsArray(copy) = params;
  Answer answer;
  answer.mKind = Answer::Kind_kPush;
  answer.mValue = MakeCallObject(mMethod, copy);
  mBox->Post(std::move(answer));
  return true;
}

Connection::Connection(const std::string& spec, const std::u16string& name,
                       const ConnectionOptions& options)
    : mSpec(spec), mTap(0) {
  orvtransport::SocketSettings settings;
  settings.tls = options.tls;
  mTransporter = orvtransport::SocketTransporter::Create(settings);
  try {
    mSession = mTransporter->Connect(spec);
  } catch (const std::exception& error) {
    // The destructor does not run when the constructor throws, so the transporter is shut down
    // here.
    mTransporter->Shutdown();
    throw ConnectError(SetupProblem("cannot connect to", spec, error));
  }
  // Registered before the client's own handler, so it sees each message first.
  if (options.verbose || options.pushes)
    mTap = mSession->RegisterDataHandler(ReceiveTap(options.verbose, options.pushes));
  // Only verbose puts a TappedSession between the client and the session; pushes needs the receive
  // tap alone. mSession stays the bare session, the one mTap is registered on.
  orvtransport::SessionPtr clientSession = mSession;
  if (options.verbose)
    clientSession = boost::make_shared<TappedSession>(mSession);
  mClient.reset(new orvmarshal::RPCClient(clientSession, name));
}

Connection::~Connection() {
  // The client goes first, while its session still exists. The tap is then removed through
  // mSession, which must not be reset before that, and Shutdown comes last.
  mClient.reset();
  if (mTap != 0)
    mSession->UnregisterHandler(&mTap);
  mSession.reset();
  mTransporter->Shutdown();
}

}  // namespace orvrpc
