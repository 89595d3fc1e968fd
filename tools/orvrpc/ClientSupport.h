// The client side shared by call, notify, stream, watch, demo and bench: a
// connection over the socket transport, and callbacks and push handlers that
// post what arrives into a Mailbox for the printing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Mailbox.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvtransport/SocketTransporter.h"

namespace orvrpc {

// What reached the client: an answer to a request, or a push.
struct Answer {
  enum Kind { Kind_kResult, Kind_kError, Kind_kPush, Kind_kEnd };  // kEnd: the stream ended
  Kind mKind = Kind_kResult;
  std::int64_t mRequestID = 0;
  orvcore::JSONValue mValue;  // the result, or the whole push {"method","params"}
  std::int32_t mCode = 0;
  std::u16string mMessage;
};
typedef Mailbox<Answer> AnswerBox;

// Callbacks that post into box; box outlives the client through them.
orvmarshal::ResponseCallbacks PostingCallbacks(const std::shared_ptr<AnswerBox>& box);
orvmarshal::ResponseCallbacksEx PostingCallbacksEx(const std::shared_ptr<AnswerBox>& box);

// A push handler that posts {"method":name,"params":[...]} into box. Takes
// pushes of exactly parameterCount parameters (the dispatcher drops others).
class PushForwarder : public orvmarshal::MessageHandlerBase {
 public:
  PushForwarder(std::string method, std::uint32_t parameterCount, std::shared_ptr<AnswerBox> box);
  bool HandleNotification(const orvtransport::SessionPtr& session,
                          const orvcore::JSONArray& params) const override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override { return true; }

 private:
  std::string mMethod;
  std::uint32_t mParameterCount;
  std::shared_ptr<AnswerBox> mBox;
};

struct ConnectionOptions {
  bool verbose = false;                // -v: every message sent and received on stderr
  std::shared_ptr<AnswerBox> pushes;   // when set: every push received, whatever its shape
  orvtransport::TlsSettings tls;       // for a tls: spec
};

// Connection — one session to a server and the RPCClient over it. Its own
// transporter, so the destructor can end the client first and then join the
// transport's threads. With options, a tap (WireTap.h) sees the session's
// messages ahead of the client. Used from one thread.
class Connection {
 public:
  // Raises ConnectError with the transport's reason.
  Connection(const std::string& spec, const std::u16string& name,
             const ConnectionOptions& options = ConnectionOptions());
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  orvmarshal::RPCClient& Client() { return *mClient; }
  const orvtransport::SessionPtr& Session() const { return mSession; }
  bool IsClosed() const { return mSession->IsDisconnected(); }
  const std::string& Spec() const { return mSpec; }

 private:
  std::string mSpec;
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;
  orvtransport::SessionPtr mSession;  // the transport's session, under any tap
  orvtransport::RegistrationId mTap;  // the receive tap's registration; 0: none
  std::unique_ptr<orvmarshal::RPCClient> mClient;
};

// The endpoint name of every client the tool makes (its traffic-log file).
extern const char16_t kClientName[];

}  // namespace orvrpc
