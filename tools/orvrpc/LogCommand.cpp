// orvrpc log: the requests of a traffic log with their answers and latency.
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "Commands.h"
#include "Output.h"
#include "TrafficLog.h"

namespace orvrpc {

const char kLogUsage[] =
    "usage: orvrpc log FILE [--pretty | --records]\n"
    "\n"
    "Reads a traffic log (brennic.rpc.*.log) and pairs each request with its\n"
    "answers by process, endpoint, session and msgid: latency in ms from the\n"
    "request to its first and last answer, and the requests never answered,\n"
    "with counts of notifications and pushes (a push a client received is\n"
    "recorded there as a notification and counted as a push) and of the\n"
    "library's extension messages (hello, cancels, heartbeats, ends of\n"
    "streams), which are no request of the host's. JSON by\n"
    "default; --pretty prints a table. A file with no record in it is refused\n"
    "(exit 1).\n"
    "\n"
    "--records prints every record on one line, its header and then its text,\n"
    "for grep. The file itself holds a NUL byte after each received text, so\n"
    "grep takes it for binary: use orvrpc log FILE --records | grep ..., or\n"
    "grep -a on the file.\n";

namespace {

// Callers drop the returned handle and go on using their own, so this relies on the by-value copy
// of object referring to the same JSON object.
orvcore::JSONValue Member(orvcore::JSONValue object, const char* key, orvcore::JSONValue value) {
  orvcore::serialization::AddToObject(*object, key, value);
  return object;
}

orvcore::JSONValue ExchangeObject(const Exchange& exchange) {
  const LogRecord& request = exchange.mRequest;
  orvcore::JSONValue object = orvcore::MakeObject();
  Member(object, "line", orvcore::MakeInt(static_cast<std::int64_t>(request.mLine)));
  Member(object, "sent", orvcore::MakeString(request.mTimestamp));
  Member(object, "pid", orvcore::MakeUInt(request.mPid));
  Member(object, "endpoint", orvcore::MakeString(request.mEndpoint));
  Member(object, "session", orvcore::MakeInt(request.mSession));
  Member(object, "msgid", orvcore::MakeInt(request.mMessageID));
  Member(object, "kind", orvcore::MakeString(exchange.mKind));
  Member(object, "method", orvcore::MakeString(exchange.mMethod));
  Member(object, "answers", orvcore::MakeInt(static_cast<std::int64_t>(exchange.mAnswers.size())));
  // Without an answer both latency members are left out, not set to 0 or null, so a reader of the
  // JSON has to test for them. A request at 1000 ms with answers at 1012 and 1200 gives latencyMs
  // 12 and lastLatencyMs 200; with a single answer the two are equal.
  if (!exchange.mAnswers.empty()) {
    Member(object, "latencyMs",
           orvcore::MakeInt(exchange.mAnswers.front().mTimeMs - request.mTimeMs));
    Member(object, "lastLatencyMs",
           orvcore::MakeInt(exchange.mAnswers.back().mTimeMs - request.mTimeMs));
  }
  return object;
}

// The result is cut at 511 characters, so a very long path or method name shortens the line
// instead of overrunning the buffer. Arguments are not converted to fit the format, which is why
// callers pass c_str() and cast to long long for %lld.
std::string Format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

void PrintTable(const std::string& path, const TrafficSummary& summary, std::size_t badLines) {
  std::size_t answered = 0;
  // Counts requests with at least one answer, however many they got: 5 requests of which 3 have
  // answers print as answered 3, never answered 2.
  for (const Exchange& exchange : summary.mExchanges)
    answered += exchange.mAnswers.empty() ? 0 : 1;
  PrintLine(
      Format("%s: requests %zu, answered %zu, never answered %zu; notifications %zu, "
             "pushes %zu, extension messages %zu",
             path.c_str(), summary.mExchanges.size(), answered,
             summary.mExchanges.size() - answered, summary.mNotifications, summary.mPushes,
             summary.mExtension));
  PrintLine(Format("  %-23s %7s %7s %-4s %-12s %7s %10s %10s", "sent", "session", "msgid", "kind",
                   "method", "answers", "latency ms", "last ms"));
  for (const Exchange& exchange : summary.mExchanges) {
    const LogRecord& request = exchange.mRequest;
    // A request without answers keeps "-" in both latency columns, which sets it apart from a
    // latency of 0.
    std::string first = "-", last = "-";
    if (!exchange.mAnswers.empty()) {
      first = std::to_string(exchange.mAnswers.front().mTimeMs - request.mTimeMs);
      last = std::to_string(exchange.mAnswers.back().mTimeMs - request.mTimeMs);
    }
    PrintLine(Format("  %-23s %7lld %7lld %-4s %-12s %7zu %10s %10s", request.mTimestamp.c_str(),
                     static_cast<long long>(request.mSession),
                     static_cast<long long>(request.mMessageID), exchange.mKind.c_str(),
                     exchange.mMethod.c_str(), exchange.mAnswers.size(), first.c_str(),
                     last.c_str()));
  }
  // A second pass lists the unanswered requests with their text. These lines are joined as strings
  // and not through Format, so a long request is printed whole.
  if (answered < summary.mExchanges.size()) {
    PrintLine("never answered:");
    for (const Exchange& exchange : summary.mExchanges) {
      if (exchange.mAnswers.empty())
        PrintLine("  line " + std::to_string(exchange.mRequest.mLine) + ": " +
                  WithoutNULs(exchange.mRequest.mText));
    }
  }
  if (!summary.mUnmatchedAnswers.empty())
    PrintLine(Format("%zu answers match no request of this log", summary.mUnmatchedAnswers.size()));
  if (badLines > 0)
    PrintLine(Format("%zu lines belong to no record", badLines));
}

// Each record on one line: the header, then the text with its line breaks
// as spaces and without its NUL.
void PrintRecords(const ParsedLog& log) {
  for (const LogRecord& record : log.mRecords) {
    std::string line = record.mHeader;
    // A record that is not a message prints its header alone.
    if (record.mIsMessage) {
      std::string text = WithoutNULs(record.mText);
      for (char& c : text)
        c = c == '\n' || c == '\r' ? ' ' : c;
      line += " " + text;
    }
    PrintLine(line);
  }
}

}  // namespace

// Returns the exit status: 2 when the file cannot be opened, 1 when it holds no record, otherwise
// 0, even if some requests were never answered.
int PrintTrafficLog(const std::string& path, LogOutput output) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PrintProblem("cannot read " + path);
    return 2;
  }
  ParsedLog log = ParseTrafficLog(in);
  // An empty file ends here too, with 0 other lines in the message.
  if (log.mRecords.empty()) {
    PrintProblem(path + " holds no traffic-log record (" + std::to_string(log.mBadLines.size()) +
                 " other lines); is it a brennic.rpc.*.log file?");
    return 1;
  }
  // Handled before PairRequests, as this form shows the records as parsed and needs no pairing.
  if (output == LogOutput_kRecords) {
    PrintRecords(log);
    return 0;
  }
  TrafficSummary summary = PairRequests(log.mRecords);
  if (output == LogOutput_kTable) {
    PrintTable(path, summary, log.mBadLines.size());
    return 0;
  }
  orvcore::JSONValue requests = orvcore::MakeArray();
  orvcore::JSONValue never = orvcore::MakeArray();
  for (const Exchange& exchange : summary.mExchanges) {
    orvcore::JSONValue object = ExchangeObject(exchange);
    // The same object goes into both arrays, so an unanswered request appears in full under
    // "requests" and again under "neverAnswered".
    orvcore::AsArray(requests)->push_back(object);
    if (exchange.mAnswers.empty())
      orvcore::AsArray(never)->push_back(object);
  }
  orvcore::JSONValue report = orvcore::MakeObject();
  Member(report, "requests", requests);
  Member(report, "neverAnswered", never);
  // Unmatched answers and bad lines are reported as counts only; their content is not in the JSON.
  Member(report, "unmatchedAnswers",
         orvcore::MakeInt(static_cast<std::int64_t>(summary.mUnmatchedAnswers.size())));
  Member(report, "notifications",
         orvcore::MakeInt(static_cast<std::int64_t>(summary.mNotifications)));
  Member(report, "pushes", orvcore::MakeInt(static_cast<std::int64_t>(summary.mPushes)));
  Member(report, "extension", orvcore::MakeInt(static_cast<std::int64_t>(summary.mExtension)));
  Member(report, "badLines", orvcore::MakeInt(static_cast<std::int64_t>(log.mBadLines.size())));
  PrintLine(FormatJSON(report, false));
  return 0;
}

int RunLog(Arguments& arguments) {
  bool pretty = arguments.Flag("--pretty");
  bool records = arguments.Flag("--records");
  std::string path = arguments.Positionals(1, 1)[0];
  // Refused before the file is opened, so the choice below never has to rank one flag over the
  // other. With neither flag the output is JSON.
  if (pretty && records)
    throw UsageError("--pretty and --records do not go together");
  return PrintTrafficLog(path, records  ? LogOutput_kRecords
                               : pretty ? LogOutput_kTable
                                        : LogOutput_kJSON);
}

}  // namespace orvrpc
