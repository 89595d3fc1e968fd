// Reading a traffic log: its records, and requests paired with their answers.
//
// A record is a header line
//   [pid:tid] MM/DD/YYYY HH:MM:SS.mmm label: endpointhex sessid=N msgid=M
// (session records: "sessid=N, spec="..."", server records: "spec="..."" or
// "sesscount=N"), then for message records the JSON text, then a blank line.
// Several processes may have appended to one file, so records are told apart
// by process, endpoint and session as well as by msgid.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace orvrpc {

struct LogRecord {
  std::size_t mLine = 0;  // 1-based line of the header
  std::string mHeader;    // the header line as written
  std::uint64_t mPid = 0;
  std::string mThread;       // hex, as written
  std::string mTimestamp;    // "MM/DD/YYYY HH:MM:SS.mmm", as written
  std::int64_t mTimeMs = 0;  // the timestamp in ms since 1970-01-01 (wall clock as written)
  std::string mLabel;        // "request", "response", "push", "notification", "server-start", ...
  std::string mEndpoint;     // hex, as written
  std::int64_t mSession = 0;
  std::int64_t mMessageID = 0;  // message records only
  bool mIsMessage = false;
  std::string mText;  // message records: the JSON text, without the NUL of a received one
};

struct ParsedLog {
  std::vector<LogRecord> mRecords;
  std::vector<std::size_t> mBadLines;  // lines that belong to no record
};

ParsedLog ParseTrafficLog(std::istream& in);

// One request and what answered it.
struct Exchange {
  LogRecord mRequest;
  std::string mKind;  // "id" or "xid" (from the text), "" when the text did not say
  std::string mMethod;
  std::vector<LogRecord> mAnswers;
};

struct TrafficSummary {
  std::vector<Exchange> mExchanges;          // in the order of the requests
  std::vector<LogRecord> mUnmatchedAnswers;  // answers no request of the log explains
  std::size_t mNotifications = 0;  // sent or received, pushes apart
  std::size_t mPushes = 0;         // sent ("push") or received ("notification" with "push")
  std::size_t mExtension = 0;      // hello, cancels, heartbeats, ends of streams
};

// An "id" request takes one answer, an "xid" request any number; an answer
// pairs with the latest request of its process, endpoint, session and msgid.
// A client records a push it receives as a "notification": its text's "push"
// member tells it apart.
TrafficSummary PairRequests(const std::vector<LogRecord>& records);

}  // namespace orvrpc
