// RPCLogger — the traffic log: one plain-text file per endpoint name in the
// temporary directory, switched on by the debug database keys
// "OrvMarshalRPCLogging" and "OrvMarshalRPCLoggingPidFilename" (read once per
// process), and a mirror of the records into the "RPCLogger" trace at level 20.
//
// Any thread may record. File work is serialised by one log lock; results of
// writes are ignored and a file that cannot be opened only loses records. The
// lock is held for the file work alone: sessions are asked their ID and spec
// before it is taken and traces are emitted after it is released. An empty
// session is recorded with sessid 0 and an empty spec.
#pragma once

#include <cstdint>
#include <string>

#include "orvcore/JSON.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {
namespace detail {

class ReceivedText;

// Reads the two switches, once per process (later calls do nothing).
void LoadSettings();
bool LoggingEnabled();

void LogServerStart(const std::u16string& name, std::int64_t endpointID, const std::string& spec);
void LogServerStop(const std::u16string& name, std::int64_t endpointID, std::int64_t sessionCount);
void LogServerSessionStart(const std::u16string& name, std::int64_t endpointID,
                           const orvtransport::SessionPtr& session);
void LogServerSessionStop(const std::u16string& name, std::int64_t endpointID,
                          const orvtransport::SessionPtr& session);
void LogClientSessionStart(const std::u16string& name, std::int64_t endpointID,
                           const orvtransport::SessionPtr& session);
void LogClientSessionStop(const std::u16string& name, std::int64_t endpointID,
                          const orvtransport::SessionPtr& session);
// "request", or "notification" when messageID is 0.
void LogRequest(const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session, std::int64_t messageID,
                const orvcore::Utf8String& text);
void LogResponse(const std::u16string& name, std::int64_t endpointID,
                 const orvtransport::SessionPtr& session, std::int64_t messageID,
                 const orvcore::Utf8String& text);
// The same for a received message, whose text is made only when a record
// is written.
void LogRequest(const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session, std::int64_t messageID,
                const ReceivedText& text);
void LogResponse(const std::u16string& name, std::int64_t endpointID,
                 const orvtransport::SessionPtr& session, std::int64_t messageID,
                 const ReceivedText& text);
void LogPush(const std::u16string& name, std::int64_t endpointID,
             const orvtransport::SessionPtr& session, std::int64_t messageID,
             const orvcore::Utf8String& text);

}  // namespace detail
}  // namespace orvmarshal
