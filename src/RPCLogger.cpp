// The traffic log: switches, log files, the nine record operations and their
// trace mirror.
#include "detail/RPCLogger.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "detail/ReceivedText.h"
#include "detail/TraceText.h"
#include "orvcore/Config.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/FileSupport.h"
#include "orvcore/LocalTime.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "orvcore/Unicode.h"

namespace orvmarshal {
namespace detail {
namespace {

// Switches: written once by LoadSettings (under the once-flag), read without a
// lock afterwards. Constant-initialised, so usable during static construction.
std::once_flag gSettingsOnce;
std::atomic<bool> gLogging{false};
std::atomic<bool> gPidFilename{false};  // only ever true when gLogging is

// Trace-state pairs of the record operations; the four session kinds share one.
TraceState gRequestTrace("RPCLogger", 20);
TraceState gResponseTrace("RPCLogger", 20);
TraceState gPushTrace("RPCLogger", 20);
TraceState gServerStartTrace("RPCLogger", 20);
TraceState gServerStopTrace("RPCLogger", 20);
TraceState gSessionTrace("RPCLogger", 20);
TraceState gFileRefusedTrace("orvmarshal", 5);

// Header lines are formatted into a stack buffer of this size.
constexpr std::size_t kLineBufferSize = 2048;

// The open log files by key, and the lock that serialises all file work.
// Created at first use and never destroyed, so that records written from
// static destructors still find them; the streams are never closed.
struct LogFiles {
  boost::mutex mMutex;                       // guards mStreams and every write to them
  std::map<std::u16string, FILE*> mStreams;  // only streams that opened; never removed
};

LogFiles& Files() {
  static LogFiles* files = new LogFiles;
  return *files;
}

// The file table's key for an endpoint name: "<application>.[<pid>.]<name>".
std::u16string LogFileKey(const std::u16string& name) {
  std::u16string key = orvcore::config::GetApplicationName();
  key += u'.';
  if (gPidFilename.load(std::memory_order_relaxed)) {
    const std::string pid = std::to_string(orvcore::threads::GetCurrentProcessID());
    key += orvcore::utility::AsciiToUTF16(pid.data(), pid.size());
    key += u'.';
  }
  key += name;
  return key;
}

// The open stream under key, opened at first use; null, with the path and the
// reason in whyNot, when it cannot be opened or is refused (the next record
// tries again). Called with Files().mMutex held.
FILE* GetLogFile(const std::u16string& key, std::string& whyNot) {
  LogFiles& files = Files();
  const auto found = files.mStreams.find(key);
  if (found != files.mStreams.end())
    return found->second;

  const orvcore::filesupport::File file(orvcore::filesupport::Dir::TempDir(),
                                        u"brennic.rpc." + key + u".log");
  // The file lives in a shared directory under a predictable name: it is
  // created owner-only, and a symbolic link, another user's file or one that
  // others can read found in its place is refused.
  const std::string path = file.FullPathMultiByte();
  FILE* stream = orvcore::filesupport::OpenForAppendOwnerOnly(path, &whyNot);
  if (stream != nullptr)
    files.mStreams.emplace(key, stream);
  else
    whyNot = path + ": " + whyNot;
  return stream;
}

// "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " from one reading of the clock.
void WriteRecordPrefix(FILE* stream) {
  const orvcore::timesupport::LocalTime now = orvcore::timesupport::CurrentLocalTime();
  std::fprintf(stream, "[%lld:%llx] %02d/%02d/%04d %02d:%02d:%02d.%03d ",
               static_cast<long long>(orvcore::threads::GetCurrentProcessID()),
               static_cast<unsigned long long>(orvcore::threads::GetCurrentThreadID()), now.mMonth,
               now.mDay, now.mYear, now.mHour, now.mMinute, now.mSecond, now.mMillisecond);
}

// Writes a header line formatted into a buffer of kLineBufferSize bytes. A
// line too long for it is cut, and still ends in "\n" so the file keeps its
// shape.
template <class... Args>
void WriteHeaderLine(FILE* stream, const char* format, Args... args) {
  char line[kLineBufferSize];
  const int wanted = std::snprintf(line, sizeof line, format, args...);
  if (wanted < 0)
    return;
  std::size_t length = static_cast<std::size_t>(wanted);
  if (length >= sizeof line) {
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }
  std::fwrite(line, 1, length, stream);
}

// What a record shows of a session; an empty session shows ID 0 and no spec.
std::uint64_t SessionID(const orvtransport::SessionPtr& session) {
  return session ? session->GetID() : 0;
}
std::string SessionSpec(const orvtransport::SessionPtr& session) {
  return session ? session->GetSpec() : std::string();
}

// One record under the log lock: prefix, header line, then for a message
// record its text (every byte, a trailing NUL included) and "\n", then the
// blank line; flushed before the lock is released. False when the endpoint's
// file is not open; why is traced under "orvmarshal" at level 5, after the lock.
template <class... Args>
bool WriteRecord(const std::u16string& name, const orvcore::Utf8String* text, const char* format,
                 Args... args) {
  const std::u16string key = LogFileKey(name);  // made before the lock
  std::string whyNot;
  {
    LogFiles& files = Files();
    boost::lock_guard<boost::mutex> lock(files.mMutex);  // guards the file table and the file
    FILE* stream = GetLogFile(key, whyNot);
    if (stream != nullptr) {
      WriteRecordPrefix(stream);
      WriteHeaderLine(stream, format, args...);
      if (text != nullptr) {
        std::fwrite(text->data(), 1, text->size(), stream);
        std::fputc('\n', stream);
      }
      std::fputc('\n', stream);
      std::fflush(stream);
      return true;
    }
  }
  TraceLazily(gFileRefusedTrace, [&] { return "traffic log: record dropped, " + whyNot; });
  return false;
}

// The start of a message or session trace: "<label>: <endpoint> sessid=<session>".
std::string SessionTraceHead(const char* label, std::int64_t endpointID, std::uint64_t sessionID) {
  std::string head = label;
  head += ": ";
  head += std::to_string(endpointID);
  head += " sessid=";
  head += std::to_string(sessionID);
  return head;
}

// The start of a server trace: "<label>: <endpoint> entity: <name>".
std::string ServerTraceHead(const char* label, std::int64_t endpointID,
                            const std::u16string& name) {
  std::string head = label;
  head += ": ";
  head += std::to_string(endpointID);
  head += " entity: ";
  head += orvcore::utility::UTF16to8(name);
  return head;
}

// "<label>: <endpoint> sessid=<sess> msgid=<msg> entity: <name> <text up to NUL>"
void TraceMessageRecord(TraceState& state, const char* label, const std::u16string& name,
                        std::int64_t endpointID, std::uint64_t sessionID, std::int64_t messageID,
                        const orvcore::Utf8String& text) {
  if (!state.Enabled())
    return;
  std::string body = SessionTraceHead(label, endpointID, sessionID);
  body += " msgid=";
  body += std::to_string(messageID);
  body += " entity: ";
  body += orvcore::utility::UTF16to8(name);
  body += ' ';
  body.append(text.c_str());  // cut at the first NUL
  TraceIfEnabled(state, body);
}

// The part of a message record that runs when the log or its trace is on;
// kept out of line so that the common check stays small.
void RecordMessage(bool logging, TraceState& state, const char* label, const std::u16string& name,
                   std::int64_t endpointID, const orvtransport::SessionPtr& session,
                   std::int64_t messageID, const orvcore::Utf8String& text) {
  const std::uint64_t sessionID = SessionID(session);
  if (logging)
    WriteRecord(name, &text, "%s: %llx sessid=%lld msgid=%lld\n", label,
                static_cast<unsigned long long>(endpointID), static_cast<long long>(sessionID),
                static_cast<long long>(messageID));
  TraceMessageRecord(state, label, name, endpointID, sessionID, messageID, text);
}

const orvcore::Utf8String& TextOf(const orvcore::Utf8String& text) {
  return text;
}

// A received message's text is made only for a record that is written.
const orvcore::Utf8String& TextOf(const ReceivedText& text) {
  return text.Text();
}

template <class Text>
inline void LogMessage(TraceState& state, const char* label, const std::u16string& name,
                       std::int64_t endpointID, const orvtransport::SessionPtr& session,
                       std::int64_t messageID, const Text& text) {
  const bool logging = gLogging.load(std::memory_order_relaxed);
  if (!logging && !state.Enabled())
    return;  // the common case: one load, one trace-state check
  RecordMessage(logging, state, label, name, endpointID, session, messageID, TextOf(text));
}

void LogSession(const char* label, const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session) {
  if (!gLogging.load(std::memory_order_relaxed))
    return;
  // Asked before the log lock is taken, so no transport call runs under it.
  const std::uint64_t sessionID = SessionID(session);
  const std::string spec = SessionSpec(session);
  const bool written = WriteRecord(name, nullptr, "%s: %llx sessid=%lld, spec=\"%s\"\n", label,
                                   static_cast<unsigned long long>(endpointID),
                                   static_cast<long long>(sessionID), spec.c_str());
  // The session trace follows the file line, and only a written one.
  if (!written || !gSessionTrace.Enabled())
    return;
  std::string body = SessionTraceHead(label, endpointID, sessionID);
  body += " spec=";
  body += spec.c_str();
  TraceIfEnabled(gSessionTrace, body);
}

void LoadSettingsOnce() {
  const orvcore::debug::DebugDatabase& database = orvcore::debug::DebugDatabase::Instance();
  const bool logging = database.GetEntry("OrvMarshalRPCLogging", "") == "true";
  // The second key is read only when the log is on.
  const bool pidFilename =
      logging && database.GetEntry("OrvMarshalRPCLoggingPidFilename", "") == "true";
  gPidFilename.store(pidFilename, std::memory_order_relaxed);
  gLogging.store(logging, std::memory_order_relaxed);
}

}  // namespace

void LoadSettings() {
  std::call_once(gSettingsOnce, LoadSettingsOnce);
}

bool LoggingEnabled() {
  return gLogging.load(std::memory_order_relaxed);
}

void LogServerStart(const std::u16string& name, std::int64_t endpointID, const std::string& spec) {
  LoadSettings();
  if (gLogging.load(std::memory_order_relaxed)) {
    WriteRecord(name, nullptr, "%s: %llx spec=\"%s\"\n", "server-start",
                static_cast<unsigned long long>(endpointID), spec.c_str());
  }
  if (!gServerStartTrace.Enabled())
    return;
  std::string body = ServerTraceHead("server-start", endpointID, name);
  body += " spec=";
  body += spec.c_str();
  TraceIfEnabled(gServerStartTrace, body);
}

void LogServerStop(const std::u16string& name, std::int64_t endpointID, std::int64_t sessionCount) {
  if (gLogging.load(std::memory_order_relaxed)) {
    WriteRecord(name, nullptr, "%s: %llx sesscount=%lld\n", "server-stop",
                static_cast<unsigned long long>(endpointID), static_cast<long long>(sessionCount));
  }
  if (!gServerStopTrace.Enabled())
    return;
  std::string body = ServerTraceHead("server-stop", endpointID, name);
  body += " sesscount=";
  body += std::to_string(sessionCount);
  TraceIfEnabled(gServerStopTrace, body);
}

void LogServerSessionStart(const std::u16string& name, std::int64_t endpointID,
                           const orvtransport::SessionPtr& session) {
  LogSession("server-sess-start", name, endpointID, session);
}

void LogServerSessionStop(const std::u16string& name, std::int64_t endpointID,
                          const orvtransport::SessionPtr& session) {
  LogSession("server-sess-stop", name, endpointID, session);
}

void LogClientSessionStart(const std::u16string& name, std::int64_t endpointID,
                           const orvtransport::SessionPtr& session) {
  LoadSettings();
  LogSession("client-sess-start", name, endpointID, session);
}

void LogClientSessionStop(const std::u16string& name, std::int64_t endpointID,
                          const orvtransport::SessionPtr& session) {
  LogSession("client-sess-stop", name, endpointID, session);
}

void LogRequest(const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session, std::int64_t messageID,
                const orvcore::Utf8String& text) {
  LogMessage(gRequestTrace, messageID != 0 ? "request" : "notification", name, endpointID, session,
             messageID, text);
}

void LogRequest(const std::u16string& name, std::int64_t endpointID,
                const orvtransport::SessionPtr& session, std::int64_t messageID,
                const ReceivedText& text) {
  LogMessage(gRequestTrace, messageID != 0 ? "request" : "notification", name, endpointID, session,
             messageID, text);
}

void LogResponse(const std::u16string& name, std::int64_t endpointID,
                 const orvtransport::SessionPtr& session, std::int64_t messageID,
                 const orvcore::Utf8String& text) {
  LogMessage(gResponseTrace, "response", name, endpointID, session, messageID, text);
}

void LogResponse(const std::u16string& name, std::int64_t endpointID,
                 const orvtransport::SessionPtr& session, std::int64_t messageID,
                 const ReceivedText& text) {
  LogMessage(gResponseTrace, "response", name, endpointID, session, messageID, text);
}

void LogPush(const std::u16string& name, std::int64_t endpointID,
             const orvtransport::SessionPtr& session, std::int64_t messageID,
             const orvcore::Utf8String& text) {
  LogMessage(gPushTrace, "push", name, endpointID, session, messageID, text);
}

}  // namespace detail
}  // namespace orvmarshal
