/*
 * Turns the text of a traffic log into records, then pairs the requests among them with their
 * answers. A line that parses as a header opens a record, and the lines after a message header
 * gather as its text until the next header or the end of the input. The pairing step parses that
 * text as JSON to learn the kind and method of a request and to set the library's own messages
 * aside. It depends on the records being in file order, since a later request with the same key
 * takes over from an earlier one.
 */
#include "TrafficLog.h"

#include <cctype>
#include <map>
#include <tuple>

#include "orvcore/JSON.h"

namespace orvrpc {
namespace {

// A cursor over one header line; every Take fails without moving on a mismatch.
class LineCursor {
 public:
  explicit LineCursor(const std::string& line) : mLine(line), mAt(0) {}

  bool Literal(const char* text) {
    std::string expected(text);
    // compare stops at the end of the line, so a remainder shorter than the literal is a plain
    // mismatch.
    if (mLine.compare(mAt, expected.size(), expected) != 0)
      return false;
    mAt += expected.size();
    return true;
  }
  // Exactly `width` decimal digits, or at least one when width is 0.
  bool Digits(std::size_t width, std::int64_t& value) {
    std::size_t start = mAt;
    std::int64_t result = 0;
    // The limit of 18 digits keeps result within int64_t. With width 0, the rest of a longer run
    // stays unread, and the check that follows in ParseHeader then fails.
    while (mAt < mLine.size() && mLine[mAt] >= '0' && mLine[mAt] <= '9' &&
           (width == 0 || mAt - start < width) && mAt - start < 18) {
      result = result * 10 + (mLine[mAt] - '0');
      ++mAt;
    }
    if (mAt == start || (width != 0 && mAt - start != width)) {
      mAt = start;
      return false;
    }
    value = result;
    return true;
  }
  bool Signed(std::int64_t& value) {
    bool negative = Literal("-");
    if (!Digits(0, value))
      return false;
    value = negative ? -value : value;
    return true;
  }
  bool Hex(std::string& value) {
    std::size_t start = mAt;
    // The cast matters because isxdigit is undefined for the negative values a plain char can
    // hold.
    while (mAt < mLine.size() && std::isxdigit(static_cast<unsigned char>(mLine[mAt])))
      ++mAt;
    value = mLine.substr(start, mAt - start);
    return mAt > start;
  }
  bool Label(std::string& value) {
    std::size_t start = mAt;
    while (mAt < mLine.size() && ((mLine[mAt] >= 'a' && mLine[mAt] <= 'z') || mLine[mAt] == '-'))
      ++mAt;
    value = mLine.substr(start, mAt - start);
    return mAt > start;
  }
  std::string Rest() const { return mLine.substr(mAt); }
  std::size_t At() const { return mAt; }

 private:
  // Held by reference, so the line must outlive the cursor.
  const std::string& mLine;
  std::size_t mAt;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: March 1 gives 0, and January 1 gives (153 * 10 + 2) / 5 =
  // 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// These labels mark the records that carry text; a header with another label takes none.
bool IsMessageLabel(const std::string& label) {
  return label == "request" || label == "response" || label == "push" || label == "notification";
}

// Parses a header line into record; false when the line is no header.
bool ParseHeader(const std::string& line, LogRecord& record) {
  LineCursor cursor(line);
  std::int64_t pid = 0, month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!cursor.Literal("[") || !cursor.Digits(0, pid) || !cursor.Literal(":") ||
      !cursor.Hex(record.mThread) || !cursor.Literal("] "))
    return false;
  std::size_t stampStart = cursor.At();
  if (!cursor.Digits(2, month) || !cursor.Literal("/") || !cursor.Digits(2, day) ||
      !cursor.Literal("/") || !cursor.Digits(4, year) || !cursor.Literal(" ") ||
      !cursor.Digits(2, hour) || !cursor.Literal(":") || !cursor.Digits(2, minute) ||
      !cursor.Literal(":") || !cursor.Digits(2, second) || !cursor.Literal(".") ||
      !cursor.Digits(3, ms))
    return false;
  // Second 60 is let through for a leap second; in mTimeMs it equals the first second of the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  record.mTimestamp = line.substr(stampStart, cursor.At() - stampStart);
  if (!cursor.Literal(" ") || !cursor.Label(record.mLabel) || !cursor.Literal(": ") ||
      !cursor.Hex(record.mEndpoint))
    return false;
  record.mPid = static_cast<std::uint64_t>(pid);
  record.mTimeMs =
      ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
  record.mIsMessage = IsMessageLabel(record.mLabel);
  if (record.mIsMessage) {
    // Nothing may follow the msgid, so a line with trailing characters is not taken for a header.
    return cursor.Literal(" sessid=") && cursor.Signed(record.mSession) &&
           cursor.Literal(" msgid=") && cursor.Signed(record.mMessageID) && cursor.Rest().empty();
  }
  // Of a session or server record only the start of the tail is checked; what follows is kept in
  // mHeader alone.
  if (cursor.Literal(" sessid="))
    return cursor.Signed(record.mSession) && cursor.Literal(", spec=\"");
  return cursor.Literal(" spec=\"") || cursor.Literal(" sesscount=");
}

// Ends the message record in progress: its text lines without the blank line
// that closes the record and without the NUL of a received text.
void FinishText(LogRecord& record, std::vector<std::string>& lines) {
  // Only blank lines at the end go; those inside the text are part of it and stay.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += (i == 0 ? "" : "\n") + lines[i];
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  record.mText = text;
  // The caller uses the same vector for the next message, which must start empty.
  lines.clear();
}

}  // namespace

ParsedLog ParseTrafficLog(std::istream& in) {
  ParsedLog log;
  std::string line;
  std::size_t number = 0;
  bool inMessage = false;
  std::vector<std::string> textLines;
  while (std::getline(in, line)) {
    ++number;
    // Made anew for each line, because ParseHeader may have filled some fields before it fails.
    LogRecord record;
    record.mLine = number;
    // A JSON array also begins with '[', so a line ends the message in progress only when it
    // parses as a header in full.
    if (!line.empty() && line[0] == '[' && ParseHeader(line, record)) {
      record.mHeader = line;
      // Must come before the push_back below, while back() is still the message the lines belong
      // to.
      if (inMessage)
        FinishText(log.mRecords.back(), textLines);
      inMessage = record.mIsMessage;
      log.mRecords.push_back(record);
    } else if (inMessage) {
      textLines.push_back(line);
    } else if (!line.empty()) {
      // Text before the first header or after a session or server record lands here; blank lines
      // there are ignored.
      log.mBadLines.push_back(number);
    }
  }
  // The last message has no later header to close it.
  if (inMessage)
    FinishText(log.mRecords.back(), textLines);
  return log;
}

namespace {

bool HasMember(const orvcore::JSONValue& message, const char* key) {
  return orvcore::serialization::ObjectHasProperty(message, key);
}

// The hello and its answer, cancels, heartbeats and ends of streams: the
// library's own messages, no request or answer of the host's.
bool IsExtensionMessage(const orvcore::JSONValue& message) {
  orvcore::JSONValue method = orvcore::serialization::GetVariantInObject(message, "method");
  // The pointer form of any_cast gives null for a method that is not a string, where the reference
  // form would throw.
  if (const std::string* name = method ? boost::any_cast<std::string>(method.get()) : nullptr)
    return *name == "orvmarshal.hello" || *name == "orvmarshal.cancel" ||
           *name == "orvmarshal.heartbeat";
  // An end that also carries a result or an error is still an answer, so only a bare one counts as
  // the library's.
  if (HasMember(message, "xid") && HasMember(message, "end") && !HasMember(message, "result") &&
      !HasMember(message, "error"))
    return true;
  const orvcore::JSONValue result = orvcore::serialization::GetVariantInObject(message, "result");
  return HasMember(message, "id") && orvcore::AsObject(result) != nullptr &&
         HasMember(result, "features");
}

}  // namespace

TrafficSummary PairRequests(const std::vector<LogRecord>& records) {
  typedef std::tuple<std::uint64_t, std::string, std::int64_t, std::int64_t> Key;
  TrafficSummary summary;
  std::map<Key, std::size_t> open;  // key -> index into mExchanges
  for (const LogRecord& record : records) {
    Key key(record.mPid, record.mEndpoint, record.mSession, record.mMessageID);
    // Tested before the labels, so a hello opens no exchange and its answer does not end up among
    // the unmatched ones.
    if (record.mIsMessage &&
        IsExtensionMessage(orvcore::serialization::JSONParse(record.mText))) {
      ++summary.mExtension;
    } else if (record.mLabel == "notification") {
      orvcore::JSONValue message = orvcore::serialization::JSONParse(record.mText);
      ++(orvcore::serialization::ObjectHasProperty(message, "push") ? summary.mPushes
                                                                     : summary.mNotifications);
    } else if (record.mLabel == "push") {
      ++summary.mPushes;
    } else if (record.mLabel == "request") {
      Exchange exchange;
      exchange.mRequest = record;
      orvcore::JSONValue message = orvcore::serialization::JSONParse(record.mText);
      if (orvcore::serialization::ObjectHasProperty(message, "id"))
        exchange.mKind = "id";
      else if (orvcore::serialization::ObjectHasProperty(message, "xid"))
        exchange.mKind = "xid";
      orvcore::JSONValue method = orvcore::serialization::GetVariantInObject(message, "method");
      if (const std::string* name = method ? boost::any_cast<std::string>(method.get()) : nullptr)
        exchange.mMethod = *name;
      // An index rather than a pointer, since mExchanges may move its elements as it grows. A
      // reused key now leads to this request, and the earlier exchange keeps the answers it has.
      open[key] = summary.mExchanges.size();
      summary.mExchanges.push_back(exchange);
    } else if (record.mLabel == "response") {
      auto found = open.find(key);
      Exchange* exchange = found == open.end() ? nullptr : &summary.mExchanges[found->second];
      // A second answer to an "id" request, or to one of unknown kind, counts as unmatched.
      if (exchange != nullptr && (exchange->mKind == "xid" || exchange->mAnswers.empty()))
        exchange->mAnswers.push_back(record);
      else
        summary.mUnmatchedAnswers.push_back(record);
    }
  }
  return summary;
}

}  // namespace orvrpc
