#include "orvtransport/Transport.h"

namespace orvtransport {

TaskQueue::~TaskQueue() = default;
Transporter::~Transporter() = default;
Session::~Session() = default;
Server::~Server() = default;

}  // namespace orvtransport
