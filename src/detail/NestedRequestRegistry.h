// The process-wide registry of nested requests: nested request ID -> (initial
// request ID, weak client). Guarded by one lock, held only for the registry
// work: never while a trace is emitted, never while calling into a client
// (nor while dropping a reference to one) and never together with a client's
// own lock. Created at first use and never destroyed.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace orvmarshal {

class RPCClientGremlin;

namespace detail {

// Keeps an existing entry under nested; traces at level 10.
void StartNestedRequest(std::int64_t nested, std::int64_t initial,
                        boost::shared_ptr<RPCClientGremlin> client);
// Traces FOUND at level 10 or NOT Found at level 5.
void FinishNestedRequest(std::int64_t nested);
// Removes the entries whose client is `client`.
void ClearNestedRequests(const RPCClientGremlin* client);
// Cancels, outside the lock, every request registered under initial, through
// CancelRequestEx (ex) or CancelRequest of its client. True when one did.
bool CancelNestedRequest(std::int64_t initial, bool ex);

}  // namespace detail
}  // namespace orvmarshal
