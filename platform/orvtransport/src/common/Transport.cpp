/*
 * Holds the out-of-line destructors of the transport interfaces and the default behaviour of
 * Session.
 */
#include "orvtransport/Transport.h"

#include <utility>

#include "orvtransport/MessageBuffers.h"

namespace orvtransport {

TaskQueue::~TaskQueue() = default;
Transporter::~Transporter() = default;
Session::~Session() = default;

const PeerInfo& Session::GetPeerInfo() const {
  static const PeerInfo nobody;
  return nobody;
}
TransportError Session::SendBuffer(std::string&& message) {
  std::string taken(std::move(message));
  const TransportError result = Send(taken.data(), taken.size(), SendCompletion());
  // Recycled whatever the result, so Send must not use the bytes after it returns.
  MessageBuffers::Give(std::move(taken));
  return result;
}

Server::~Server() = default;

}  // namespace orvtransport
