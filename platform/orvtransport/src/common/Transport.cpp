#include "orvtransport/Transport.h"

namespace orvtransport {

TaskQueue::~TaskQueue() = default;
Transporter::~Transporter() = default;
Session::~Session() = default;

const PeerInfo& Session::GetPeerInfo() const {
  static const PeerInfo nobody;
  return nobody;
}
Server::~Server() = default;

}  // namespace orvtransport
