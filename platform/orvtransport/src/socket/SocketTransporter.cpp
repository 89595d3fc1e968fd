/*
 * Parses each spec and passes the work to one core, which the listeners and sessions made here
 * share. Create builds the transporter and then makes it the core's owner. Listen opens a
 * listener, registers it with the core and only then starts accepting, while Connect hands over
 * the parsed spec directly.
 */
#include "orvtransport/SocketTransporter.h"

#include <boost/make_shared.hpp>

#include "SocketConnection.h"
#include "SocketCore.h"
#include "SocketListener.h"
#include "SocketSpec.h"

namespace orvtransport {

class SocketTransporter::Impl {
 public:
  explicit Impl(const Settings& settings) : mCore(sockets::SocketCore::Create(settings)) {}
  const boost::shared_ptr<sockets::SocketCore> mCore;
};

boost::shared_ptr<SocketTransporter> SocketTransporter::Create(const Settings& settings) {
  boost::shared_ptr<SocketTransporter> transporter(new SocketTransporter(settings));
  // Done here because the constructor has no shared pointer to itself to give.
  transporter->mImpl->mCore->SetOwner(transporter);
  return transporter;
}

SocketTransporter::SocketTransporter(const Settings& settings) : mImpl(new Impl(settings)) {}

SocketTransporter::~SocketTransporter() {
  Shutdown();
}

ServerPtr SocketTransporter::Listen(const std::string& spec) {
  const sockets::SocketSpec parsed = sockets::ParseSocketSpec(spec);
  const boost::shared_ptr<sockets::SocketCore>& core = mImpl->mCore;
  if (core->IsShutDown())
    sockets::ThrowSetupError("transporter is shut down", spec);
  const boost::shared_ptr<sockets::SocketListener> listener =
      sockets::SocketListener::Open(core, parsed);
  // Shutdown can come between the check above and this call; the refused listener is then stopped
  // before the error is raised.
  if (!core->AddListener(listener)) {
    listener->Stop();
    sockets::ThrowSetupError("transporter is shut down", spec);
  }
  ServerPtr server = boost::make_shared<sockets::SocketServer>(listener);
  listener->StartAccepting();
  return server;
}

SessionPtr SocketTransporter::Connect(const std::string& spec) {
  return sockets::ConnectSession(mImpl->mCore, sockets::ParseSocketSpec(spec));
}

boost::shared_ptr<TaskQueue> SocketTransporter::GetTaskQueue() {
  return mImpl->mCore->GetTaskQueue();
}

void SocketTransporter::Shutdown() {
  mImpl->mCore->Shutdown();
}

}  // namespace orvtransport
