/*
 * Drives the traffic log's Log* functions and checks what reaches its two outputs, the
 * per-endpoint files and the trace. The fixture points TMPDIR at a fresh directory, so a test can
 * list exactly the files its records made, and it can install a sink that collects trace lines.
 * The helper functions then strip the variable "[pid:tid] date time" prefix, which lets tests
 * compare the rest of a record byte for byte. Order matters in the tests: database entries go in
 * before TurnLogOn or the first record, because later changes have no effect. The later cases
 * cover files that cannot or must not be written, and concurrent writers.
 */
#include "detail/RPCLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvcore/Config.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "support/RecordingSession.h"

// The log's settings are read once per process; ctest runs every test case in
// a process of its own, so each case starts with the log off and unloaded.

namespace {

using namespace orvmarshal::detail;

// Wider than 32 bits, so an ID cut to 32 bits anywhere on the way would show. The files print it
// in hex, the trace in decimal.
const std::int64_t kEndpoint = 0x7f00deadbeefLL;

// Each test gets its own directory and an empty trace list. The log is left off; a test that wants
// files calls TurnLogOn first, and one that checks the trace calls CaptureTrace and sets a trace
// level.
class TrafficLog : public ::testing::Test {
 protected:
  // TMPDIR and the application name are both part of the log's path, so they are set before a test
  // can write a record. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp overwrites the X's in place.
    char dir[] = "/tmp/orvlogtest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    ASSERT_EQ(setenv("TMPDIR", mDir.c_str(), 1), 0);
    orvcore::config::SetApplicationName(u"logtest");
  }
  // The sink from CaptureTrace holds a pointer to this fixture, so it is replaced by an empty one
  // before the fixture goes away. The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    orvcore::debug::SetTraceSink(boost::function<void(const unsigned char*)>());
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }

  static void SetEntry(const char* key, const char* value) {
    orvcore::debug::DebugDatabase::Instance().SetEntry(key, value);
  }
  // Sets the switch first and loads afterwards, since the load is what fixes the value. Other
  // entries, such as the process ID switch, must be set before this call. The ASSERT returns from
  // this helper only; the calling test runs on, with the failure recorded.
  void TurnLogOn() {
    SetEntry("OrvMarshalRPCLogging", "true");
    LoadSettings();
    ASSERT_TRUE(LoggingEnabled());
  }
  // Rebuilds the expected path by hand: with key "big" it ends in "/brennic.rpc.logtest.big.log",
  // where "logtest" is the application name from SetUp.
  std::string PathOf(const std::string& key) const {
    return mDir + "/brennic.rpc.logtest." + key + ".log";
  }
  // Uses lstat, so a symbolic link counts as existing even when its target does not.
  static bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
  }
  // Binary mode and the stream copy keep NUL bytes, which some records contain. A file that cannot
  // be opened gives an empty string, which then fails the caller's comparison.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // The names in the temporary directory.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mDir))
      names.push_back(entry.path().filename().string());
    // The directory iterator promises no order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Copies each text up to its NUL, because the pointer belongs to the tracing code. The lock lets
  // records from several threads arrive at once.
  void CaptureTrace() {
    orvcore::debug::SetTraceSink([this](const unsigned char* text) {
      std::lock_guard<std::mutex> lock(mTraceMutex);  // guards mTraces
      mTraces.emplace_back(reinterpret_cast<const char*>(text));
    });
  }
  // Returns a copy, so that the caller compares it without holding the lock.
  std::vector<std::string> Traces() {
    std::lock_guard<std::mutex> lock(mTraceMutex);  // guards mTraces
    return mTraces;
  }
  // Builds a full trace line for category RPCLogger at level 20. It uses the calling thread's ID
  // in decimal, so it matches only records made on the thread that calls it.
  static std::string TraceLine(const std::string& body) {
    return "<" + std::to_string(orvcore::threads::GetCurrentThreadID()) + "> <RPCLogger> <20> " +
           body + "\r\n";
  }

  std::string mDir;
  std::mutex mTraceMutex;
  std::vector<std::string> mTraces;
};

// The length of the record prefix "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " at the
// start of text, or 0 when there is none. With anyThread false the IDs must
// be this process's and this thread's.
std::size_t PrefixLength(const std::string& text, bool anyThread = false) {
  std::size_t pos = 0;
  if (anyThread) {
    if (text.empty() || text[0] != '[')
      return 0;
    // Everything between the brackets must be hex digits or colons: for "[12a:7f] " both searches
    // give 7, and the date then starts at 9.
    pos = text.find("] ");
    if (pos == std::string::npos || text.find_first_not_of("0123456789abcdef:", 1) != pos)
      return 0;
    pos += 2;
  } else {
    char ids[64];
    // The process ID is decimal and the thread ID hex here, while the trace prints the thread ID
    // in decimal.
    std::snprintf(ids, sizeof ids, "[%lu:%lx] ", orvcore::threads::GetCurrentProcessID(),
                  orvcore::threads::GetCurrentThreadID());
    if (text.compare(0, std::strlen(ids), ids) != 0)
      return 0;
    pos = std::strlen(ids);
  }
  static const char kShape[] = "99/99/9999 99:99:99.999 ";  // 9: a digit
  // Leaves out the terminating NUL, which gives 24 characters.
  const std::size_t length = sizeof kShape - 1;
  // Keeps the loop below inside the text when a record is cut short.
  if (text.size() < pos + length)
    return 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[pos + i];
    if (kShape[i] == '9' ? (c < '0' || c > '9') : c != kShape[i])
      return 0;
  }
  // The shape check has proved these positions to be digits, so stoi cannot throw. The offsets
  // follow "MM/DD/YYYY hh": month at 0, day at 3, hour at 11.
  const int month = std::stoi(text.substr(pos, 2));
  const int day = std::stoi(text.substr(pos + 3, 2));
  const int hour = std::stoi(text.substr(pos + 11, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23)
    return 0;
  return pos + length;
}

// What follows the prefix of a one-record text of this thread.
std::string AfterPrefix(const std::string& content) {
  // Removes the first prefix only; prefixes of later records stay in the result. Without a prefix
  // the marker text is returned, so that the caller's comparison fails and shows the content.
  const std::size_t length = PrefixLength(content);
  if (length == 0)
    return "<no prefix in: " + content + ">";
  return content.substr(length);
}

// The records of a file (each ends in a blank line; the texts used here hold
// no "\n\n"), each without its prefix.
std::vector<std::string> RecordBodies(const std::string& content, bool anyThread = false) {
  std::vector<std::string> bodies;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\n\n", start);
    // Keeps the blank line as part of the record: "A\n\nB\n\n" splits at 0 to 3 and 3 to 6. A last
    // record without its blank line is kept as it is, so a missing terminator shows in the
    // comparison.
    end = end == std::string::npos ? content.size() : end + 2;
    const std::string record = content.substr(start, end - start);
    const std::size_t length = PrefixLength(record, anyThread);
    bodies.push_back(length == 0 ? "<no prefix in: " + record + ">" : record.substr(length));
    start = end;
  }
  return bodies;
}

// The name serves twice, as the endpoint name that record logs under and as the key of the file
// that is read back. The two must be the same or the case reads an empty file.
struct RecordCase {
  const char* name;
  std::function<void(const orvtransport::SessionPtr&)> record;
  std::string expected;  // the file after the prefix
};

TEST_F(TrafficLog, EachRecordKindWritesItsPrefixHeaderLineAndBlankLine) {
  TurnLogOn();
  auto session = orvtest::MakeRecordingSession(42, "peer:1");
  const std::string text = R"({"id":5,"method":"add","params":[1,2]})";
  // The NUL is counted in the string's length, and the file is expected to hold it.
  const std::string nulText = std::string(R"({"id":5,"result":3})") + '\0';
  // Each case has a file of its own, so one prefix to strip is enough. The last one logs endpoint
  // -2, which appears as its 64-bit two's complement, fffffffffffffffe, while its message ID stays
  // signed.
  const RecordCase cases[] = {
      {"serverstart",
       [](const orvtransport::SessionPtr&) {
         LogServerStart(u"serverstart", kEndpoint, "unix:/tmp/x.sock");
       },
       "server-start: 7f00deadbeef spec=\"unix:/tmp/x.sock\"\n\n"},
      {"serverstop",
       [](const orvtransport::SessionPtr&) { LogServerStop(u"serverstop", kEndpoint, 3); },
       "server-stop: 7f00deadbeef sesscount=3\n\n"},
      {"ssessstart",
       [](const orvtransport::SessionPtr& s) {
         LogServerSessionStart(u"ssessstart", kEndpoint, s);
       },
       "server-sess-start: 7f00deadbeef sessid=42, spec=\"peer:1\"\n\n"},
      {"ssessstop",
       [](const orvtransport::SessionPtr& s) { LogServerSessionStop(u"ssessstop", kEndpoint, s); },
       "server-sess-stop: 7f00deadbeef sessid=42, spec=\"peer:1\"\n\n"},
      {"csessstart",
       [](const orvtransport::SessionPtr& s) {
         LogClientSessionStart(u"csessstart", kEndpoint, s);
       },
       "client-sess-start: 7f00deadbeef sessid=42, spec=\"peer:1\"\n\n"},
      {"csessstop",
       [](const orvtransport::SessionPtr& s) { LogClientSessionStop(u"csessstop", kEndpoint, s); },
       "client-sess-stop: 7f00deadbeef sessid=42, spec=\"peer:1\"\n\n"},
      {"request",
       [&](const orvtransport::SessionPtr& s) { LogRequest(u"request", kEndpoint, s, 5, text); },
       "request: 7f00deadbeef sessid=42 msgid=5\n" + text + "\n\n"},
      {"notification",
       [&](const orvtransport::SessionPtr& s) {
         // Message ID 0 is what turns the word "request" into "notification".
         LogRequest(u"notification", kEndpoint, s, 0, text);
       },
       "notification: 7f00deadbeef sessid=42 msgid=0\n" + text + "\n\n"},
      {"response",
       [&](const orvtransport::SessionPtr& s) {
         LogResponse(u"response", kEndpoint, s, 5, nulText);
       },
       "response: 7f00deadbeef sessid=42 msgid=5\n" + nulText + "\n\n"},
      {"unrecognized",
       [&](const orvtransport::SessionPtr& s) {
         // An ID of -1 does not change the record kind; it is printed signed.
         LogResponse(u"unrecognized", kEndpoint, s, -1, text);
       },
       "response: 7f00deadbeef sessid=42 msgid=-1\n" + text + "\n\n"},
      {"push", [&](const orvtransport::SessionPtr& s) { LogPush(u"push", kEndpoint, s, 0, text); },
       "push: 7f00deadbeef sessid=42 msgid=0\n" + text + "\n\n"},
      {"negative",
       [&](const orvtransport::SessionPtr& s) { LogPush(u"negative", -2, s, -7, "{}"); },
       "push: fffffffffffffffe sessid=42 msgid=-7\n{}\n\n"},
  };
  for (const RecordCase& c : cases) {
    c.record(session);
    EXPECT_EQ(AfterPrefix(ReadFile(PathOf(c.name))), c.expected) << c.name;
  }
}

TEST_F(TrafficLog, SessionIdsAreSignedInTheFileAndUnsignedInTheTrace) {
  TurnLogOn();
  CaptureTrace();
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  // This is the largest 64-bit value; read as signed it is -1, so the two outputs can be told
  // apart.
  auto session = orvtest::MakeRecordingSession(18446744073709551615ULL, "peer:max");
  LogServerSessionStart(u"big", kEndpoint, session);
  LogRequest(u"big", kEndpoint, session, 9, "{}");
  const std::string content = ReadFile(PathOf("big"));
  // Searched for and not compared whole, since two records share this file.
  EXPECT_NE(content.find("server-sess-start: 7f00deadbeef sessid=-1, spec=\"peer:max\"\n\n"),
            std::string::npos);
  EXPECT_NE(content.find("request: 7f00deadbeef sessid=-1 msgid=9\n{}\n\n"), std::string::npos);
  const std::string id = std::to_string(kEndpoint);
  EXPECT_EQ(
      Traces(),
      (std::vector<std::string>{
          TraceLine("server-sess-start: " + id + " sessid=18446744073709551615 spec=peer:max"),
          TraceLine("request: " + id + " sessid=18446744073709551615 msgid=9 entity: big {}"),
      }));
}

TEST_F(TrafficLog, RecordsCarryTheLocalTimeOfDay) {
  // A zone far from UTC shows a prefix written in UTC.
  ASSERT_EQ(setenv("TZ", "ORV-05:30", 1), 0);
  // Makes the C library take up the new TZ. In the POSIX form a minus sign means east of
  // Greenwich, so local time is UTC plus 5:30.
  tzset();
  auto minute = [] {
    std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
    return std::string(text);
  };
  TurnLogOn();
  // The minute is taken on both sides of the record, because the clock may pass into the next
  // minute between the calls; either value is accepted.
  const std::string before = minute();
  LogServerStop(u"clock", kEndpoint, 0);
  const std::string after = minute();
  const std::string content = ReadFile(PathOf("clock"));
  const std::size_t start = content.find("] ") + 2;
  ASSERT_GT(content.size(), start + 16);
  // Sixteen characters cover "MM/DD/YYYY hh:mm"; seconds are left out.
  const std::string written = content.substr(start, 16);
  EXPECT_TRUE(written == before || written == after) << written << " vs " << before;
}

TEST_F(TrafficLog, EndpointsSharingANameShareOneFileInRecordOrder) {
  TurnLogOn();
  auto session = orvtest::MakeRecordingSession(3, "s");
  // Two different endpoint IDs, printed in hex as 10 and 20, tell the records in the one file
  // apart.
  LogServerStart(u"shared", 0x10, "tcp:127.0.0.1:1");
  LogClientSessionStart(u"shared", 0x20, session);
  LogRequest(u"shared", 0x20, session, 2, "{}");
  EXPECT_EQ(Listing(), std::vector<std::string>{"brennic.rpc.logtest.shared.log"});
  EXPECT_EQ(RecordBodies(ReadFile(PathOf("shared"))),
            (std::vector<std::string>{
                "server-start: 10 spec=\"tcp:127.0.0.1:1\"\n\n",
                "client-sess-start: 20 sessid=3, spec=\"s\"\n\n",
                "request: 20 sessid=3 msgid=2\n{}\n\n",
            }));
}

TEST_F(TrafficLog, TheProcessIdSwitchPutsThePidIntoTheFileName) {
  // Set before TurnLogOn, which loads both switches together.
  SetEntry("OrvMarshalRPCLoggingPidFilename", "true");
  TurnLogOn();
  LogServerStop(u"", 1, 0);
  LogServerStop(u"named", 1, 0);
  const std::string pid = std::to_string(orvcore::threads::GetCurrentProcessID());
  // With an empty endpoint name the separating dot remains, so process 123 gives
  // "brennic.rpc.logtest.123..log".
  EXPECT_TRUE(Exists(PathOf(pid + ".")));
  EXPECT_TRUE(Exists(PathOf(pid + ".named")));
  EXPECT_EQ(Listing().size(), 2u);
}

TEST_F(TrafficLog, AnEmptyEndpointNameGivesAnEmptyLastNamePart) {
  TurnLogOn();
  LogServerStop(u"", 1, 0);
  EXPECT_EQ(Listing(), std::vector<std::string>{"brennic.rpc.logtest..log"});
}

// The parameter is the raw text of the logging switch; nullptr stands for an entry that was not
// set.
class LoggingSwitch : public TrafficLog, public ::testing::WithParamInterface<const char*> {};

// Every record kind, once, for a switch test.
void RecordEveryKind(const std::u16string& name) {
  auto session = orvtest::MakeRecordingSession();
  LogServerStart(name, 1, "spec");
  LogClientSessionStart(name, 1, session);
  LogServerSessionStart(name, 1, session);
  LogRequest(name, 1, session, 2, "{}");
  LogResponse(name, 1, session, 2, "{}");
  LogPush(name, 1, session, 0, "{}");
  LogServerSessionStop(name, 1, session);
  LogClientSessionStop(name, 1, session);
  LogServerStop(name, 1, 1);
}

TEST_P(LoggingSwitch, AnythingButExactlyTrueLeavesTheLogOffAndMakesNoFile) {
  if (GetParam() != nullptr)
    SetEntry("OrvMarshalRPCLogging", GetParam());
  // Shows that the file name switch alone does not create a file.
  SetEntry("OrvMarshalRPCLoggingPidFilename", "true");
  RecordEveryKind(u"switch");
  EXPECT_FALSE(LoggingEnabled());
  EXPECT_TRUE(Listing().empty());
}

// Covers other letter cases, other words for yes, and whitespace around the right word: the match
// is exact, with no trimming.
INSTANTIATE_TEST_SUITE_P(Values, LoggingSwitch,
                         ::testing::Values(nullptr, "", "True", "TRUE", "1", "yes", " true",
                                           "true ", "true\n"));

TEST_F(TrafficLog, TurningTheLogOnAfterTheFirstEndpointChangesNothing) {
  auto session = orvtest::MakeRecordingSession();
  // This record, made with the log still off, is what fixes the settings. Neither the entry set
  // afterwards nor the explicit LoadSettings below turns the log on.
  LogClientSessionStart(u"late", 1, session);
  SetEntry("OrvMarshalRPCLogging", "true");
  RecordEveryKind(u"late");
  LoadSettings();
  RecordEveryKind(u"late");
  EXPECT_FALSE(LoggingEnabled());
  EXPECT_TRUE(Listing().empty());
}

TEST_F(TrafficLog, AFileThatCannotBeOpenedIsRetriedAtEveryRecordWhileOthersLog) {
  TurnLogOn();
  CaptureTrace();
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  auto session = orvtest::MakeRecordingSession(4, "p");
  // "missing/one" asks for a file inside a directory that does not exist yet.
  LogServerSessionStart(u"missing/one", 1, session);
  LogRequest(u"missing/one", 1, session, 2, "{\"lost\":1}");
  LogServerSessionStart(u"good", 1, session);
  LogRequest(u"good", 1, session, 3, "{}");
  // Four records give three lines. The request to "missing/one" is traced although its file could
  // not be opened, but the session start before it is not.
  EXPECT_EQ(Traces(), (std::vector<std::string>{
                          TraceLine("request: 1 sessid=4 msgid=2 entity: missing/one {\"lost\":1}"),
                          TraceLine("server-sess-start: 1 sessid=4 spec=p"),
                          TraceLine("request: 1 sessid=4 msgid=3 entity: good {}"),
                      }))
      << "a session record without a file has no trace either";

  // The slash in the endpoint name splits the path, so the file belongs in a directory called
  // "brennic.rpc.logtest.missing". Once that exists the next record opens the file; the lost one
  // is not replayed.
  ASSERT_EQ(mkdir((mDir + "/brennic.rpc.logtest.missing").c_str(), 0700), 0);
  LogRequest(u"missing/one", 1, session, 5, "{\"kept\":1}");
  LogRequest(u"good", 1, session, 6, "{}");
  EXPECT_EQ(AfterPrefix(ReadFile(PathOf("missing/one"))),
            "request: 1 sessid=4 msgid=5\n{\"kept\":1}\n\n");
  EXPECT_EQ(RecordBodies(ReadFile(PathOf("good"))),
            (std::vector<std::string>{
                "server-sess-start: 1 sessid=4, spec=\"p\"\n\n",
                "request: 1 sessid=4 msgid=3\n{}\n\n",
                "request: 1 sessid=4 msgid=6\n{}\n\n",
            }));
}

// Ten records give six trace lines: the four session records leave no trace while the log is off.
// The endpoint name is converted to UTF-8, and the NUL at the end of the response text does not
// appear.
TEST_F(TrafficLog, WithTheLogOffMessageAndServerRecordsStillReachTheTrace) {
  CaptureTrace();
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  auto session = orvtest::MakeRecordingSession(8, "peer:8");
  const std::string nulText = std::string("{\"id\":-3}") + '\0';
  LogServerStart(u"srv", -5, "unix:/s");
  LogServerSessionStart(u"srv", -5, session);
  LogClientSessionStart(u"cli\u00e9", -5, session);
  LogRequest(u"cli\u00e9", -5, session, 0, "{\"n\":1}");
  LogRequest(u"cli\u00e9", -5, session, 7, "{\"n\":2}");
  LogResponse(u"cli\u00e9", -5, session, -3, nulText);
  LogPush(u"srv", -5, session, 0, "{\"push\":true}");
  LogServerSessionStop(u"srv", -5, session);
  LogClientSessionStop(u"cli\u00e9", -5, session);
  LogServerStop(u"srv", -5, 12);
  EXPECT_FALSE(LoggingEnabled());
  EXPECT_TRUE(Listing().empty());
  EXPECT_EQ(Traces(),
            (std::vector<std::string>{
                TraceLine("server-start: -5 entity: srv spec=unix:/s"),
                TraceLine("notification: -5 sessid=8 msgid=0 entity: cli\xC3\xA9 {\"n\":1}"),
                TraceLine("request: -5 sessid=8 msgid=7 entity: cli\xC3\xA9 {\"n\":2}"),
                TraceLine("response: -5 sessid=8 msgid=-3 entity: cli\xC3\xA9 {\"id\":-3}"),
                TraceLine("push: -5 sessid=8 msgid=0 entity: srv {\"push\":true}"),
                TraceLine("server-stop: -5 entity: srv sesscount=12"),
            }));
}

TEST_F(TrafficLog, ATraceLevelChangeTakesEffectAtTheNextRecordOfEachKind) {
  CaptureTrace();
  auto session = orvtest::MakeRecordingSession(1, "p");
  // One below the level of these records, so nothing is traced. Only the pair with message ID 2,
  // logged at level 20, should show up, which proves the level is not remembered from the first
  // record.
  orvcore::debug::SetTraceLevel("RPCLogger", 19);
  LogRequest(u"t", 1, session, 1, "{}");
  LogServerStop(u"t", 1, 0);
  EXPECT_TRUE(Traces().empty());
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  LogRequest(u"t", 1, session, 2, "{}");
  LogServerStop(u"t", 1, 0);
  orvcore::debug::SetTraceLevel("RPCLogger", 0);
  LogRequest(u"t", 1, session, 3, "{}");
  LogServerStop(u"t", 1, 0);
  EXPECT_EQ(Traces(), (std::vector<std::string>{
                          TraceLine("request: 1 sessid=1 msgid=2 entity: t {}"),
                          TraceLine("server-stop: 1 entity: t sesscount=0"),
                      }));
}

TEST_F(TrafficLog, AnEmptySessionIsRecordedWithIdZeroAndNoSpec) {
  TurnLogOn();
  // An empty session pointer is a valid argument here, for session records as well as for
  // messages.
  LogClientSessionStart(u"nosession", 1, orvtransport::SessionPtr());
  LogRequest(u"nosession", 1, orvtransport::SessionPtr(), 2, "{}");
  EXPECT_EQ(RecordBodies(ReadFile(PathOf("nosession"))),
            (std::vector<std::string>{
                "client-sess-start: 1 sessid=0, spec=\"\"\n\n",
                "request: 1 sessid=0 msgid=2\n{}\n\n",
            }));
}

TEST_F(TrafficLog, AHeaderLineTooLongForItsBufferIsCutAndStillEndsTheLine) {
  TurnLogOn();
  // The 3000 characters overflow the header buffer. What remains, without the prefix, is 2047
  // characters including the newline, so the closing quote is lost but the line still ends.
  LogServerStart(u"long", 1, std::string(3000, 's'));
  LogServerStop(u"long", 1, 0);
  const std::string content = AfterPrefix(ReadFile(PathOf("long")));
  const std::size_t firstEnd = content.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(firstEnd + 1, 2047u) << "the cut header line fills the buffer";
  EXPECT_EQ(content.substr(0, 24), "server-start: 1 spec=\"ss");
  // The rest starts with the newline that makes the blank line, and the next record follows with a
  // complete prefix of its own.
  const std::string rest = content.substr(firstEnd + 1);
  ASSERT_EQ(rest.substr(0, 1), "\n");
  EXPECT_EQ(AfterPrefix(rest.substr(1)), "server-stop: 1 sesscount=0\n\n");
}

TEST_F(TrafficLog, ASpecIsWrittenUpToItsFirstNul) {
  TurnLogOn();
  // The length is given because a string built from the bare literal would stop at the NUL: 7
  // characters, the NUL and 6 more make 14.
  LogServerStart(u"nulspec", 1, std::string("unix:/a\0hidden", 14));
  EXPECT_EQ(AfterPrefix(ReadFile(PathOf("nulspec"))), "server-start: 1 spec=\"unix:/a\"\n\n");
}

TEST_F(TrafficLog, ALinkPlantedUnderTheLogNameIsNotFollowed) {
  TurnLogOn();
  const std::string target = mDir + "/target.txt";
  {
    std::ofstream out(target, std::ios::binary);
    out << "original";
  }
  ASSERT_EQ(symlink(target.c_str(), PathOf("linked").c_str()), 0);
  LogServerStop(u"linked", 1, 0);
  LogRequest(u"linked", 1, orvtransport::SessionPtr(), 1, "{}");
  EXPECT_EQ(ReadFile(target), "original");
  // lstat looks at the link itself, which must still be there and not have been replaced by a
  // regular file.
  struct stat info;
  ASSERT_EQ(lstat(PathOf("linked").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(TrafficLog, ANewLogFileIsReadableByItsOwnerOnly) {
  TurnLogOn();
  LogServerStop(u"private", 1, 0);
  struct stat info;
  ASSERT_EQ(stat(PathOf("private").c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A file found under the log's name is written only when it is ours and no
// one else can read it; otherwise the record is dropped and traced.
struct FoundFileCase {
  const char* name;
  mode_t mode;
  bool written;
};

// Runs the test below once for each file mode.
class FoundLogFile : public TrafficLog, public ::testing::WithParamInterface<FoundFileCase> {};

TEST_P(FoundLogFile, IsWrittenOnlyWhenNoOneElseCanReadIt) {
  TurnLogOn();
  CaptureTrace();
  // Dropped records are reported under another category and level than the traffic itself.
  // RPCLogger's level is left alone, so the only line expected is the one about the refused file.
  orvcore::debug::SetTraceLevel("orvmarshal", 5);
  const std::string path = PathOf("found");
  {
    std::ofstream out(path, std::ios::binary);
    out << "theirs\n";
  }
  ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
  LogRequest(u"found", 1, orvtransport::SessionPtr(), 2, "{\"secret\":1}");
  LogServerStop(u"other", 1, 0);
  // Makes the file readable again, since the write-only case could not be read back otherwise.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const std::string content = ReadFile(path);
  if (GetParam().written) {
    // Skips the 7 bytes of "theirs\n": the record is appended and the earlier content kept.
    EXPECT_EQ(AfterPrefix(content.substr(7)), "request: 1 sessid=0 msgid=2\n{\"secret\":1}\n\n");
    EXPECT_TRUE(Traces().empty());
  } else {
    EXPECT_EQ(content, "theirs\n");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(GetParam().mode));
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "<" + std::to_string(orvcore::threads::GetCurrentThreadID()) +
                                "> <orvmarshal> <5> traffic log: record dropped, " + path +
                                ": readable by others (mode " + mode + ")\r\n",
                        }));
  }
  EXPECT_EQ(AfterPrefix(ReadFile(PathOf("other"))), "server-stop: 1 sesscount=0\n\n")
      << "other endpoints still log";
}

// What decides is whether group or others can read, not whether the owner can, so 0200 is
// accepted. The mode names become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Modes, FoundLogFile,
    ::testing::Values(FoundFileCase{"WorldReadable", 0644, false},
                      FoundFileCase{"GroupReadable", 0640, false},
                      FoundFileCase{"OthersReadOnly", 0604, false},
                      FoundFileCase{"OwnerOnly", 0600, true},
                      FoundFileCase{"OwnerWriteOnly", 0200, true}),
    [](const ::testing::TestParamInfo<FoundFileCase>& param) { return param.param.name; });

TEST_F(TrafficLog, ARefusedFileIsTriedAgainAtTheNextRecord) {
  TurnLogOn();
  const std::string path = PathOf("again");
  {
    std::ofstream out(path, std::ios::binary);
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Dropped because of mode 0644. After the unlink the next record creates a new file, which holds
  // only that record, so a refusal is not remembered.
  LogRequest(u"again", 1, orvtransport::SessionPtr(), 1, "{\"lost\":1}");
  ASSERT_EQ(unlink(path.c_str()), 0);
  LogRequest(u"again", 1, orvtransport::SessionPtr(), 2, "{\"kept\":1}");
  EXPECT_EQ(AfterPrefix(ReadFile(path)), "request: 1 sessid=0 msgid=2\n{\"kept\":1}\n\n");
}

TEST_F(TrafficLog, AFifoPlantedUnderTheLogNameIsRefusedWithoutBlocking) {
  TurnLogOn();
  CaptureTrace();
  orvcore::debug::SetTraceLevel("orvmarshal", 5);
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  LogServerStop(u"fifo", 1, 0);  // blocked forever before: nothing reads the FIFO
  ASSERT_EQ(Traces().size(), 1u);
  // Without a reader, a non-blocking open of a FIFO for writing fails, so the trace reports the
  // open and not the file type.
  EXPECT_NE(Traces()[0].find(PathOf("fifo") + ": cannot open: "), std::string::npos) << Traces()[0];
  // With a reader, the open succeeds and the descriptor check refuses it.
  const int reader = open(PathOf("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // The reader is opened non-blocking as well, or it would wait for a writer itself.
  ASSERT_GE(reader, 0);
  LogServerStop(u"fifo", 1, 0);
  char byte;
  // A read of 0 means end of file: no data, and no writer left with the FIFO open. If the log
  // still held its descriptor, the read would fail with -1 instead.
  EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  close(reader);
  ASSERT_EQ(Traces().size(), 2u);
  EXPECT_NE(Traces()[1].find(PathOf("fifo") + ": not a regular file"), std::string::npos)
      << Traces()[1];
}

TEST_F(TrafficLog, AFileOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another user";
  TurnLogOn();
  CaptureTrace();
  orvcore::debug::SetTraceLevel("orvmarshal", 5);
  const std::string path = PathOf("foreign");
  {
    std::ofstream out(path, std::ios::binary);
    out << "theirs\n";
  }
  // With mode 0600 the permission check has nothing to object to, so the owner is the only reason
  // left for a refusal.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  LogServerStop(u"foreign", 1, 0);
  EXPECT_EQ(ReadFile(path), "theirs\n");
  ASSERT_EQ(Traces().size(), 1u);
  EXPECT_NE(Traces()[0].find(path + ": owned by uid 65534, not by uid 0"), std::string::npos)
      << Traces()[0];
}

// Texts of different lengths, so that a torn record shows.
std::string RecordText(int t, int n) {
  // The padding grows by 64 characters per thread number, from none for thread 0 to 448 for thread
  // 7.
  return "{\"t\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + ",\"pad\":\"" +
         std::string(64 * static_cast<std::size_t>(t), 'x') + "\"}";
}

TEST_F(TrafficLog, RecordsFromManyThreadsNeverInterleave) {
  TurnLogOn();
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value, because the loop changes it while the threads run. Endpoint ID, session ID
    // and text all carry t, so a mix of two records contradicts itself.
    threads.emplace_back([t] {
      auto session = orvtest::MakeRecordingSession(static_cast<std::uint64_t>(t), "p");
      // Starts at 1 because message ID 0 would be logged as a notification.
      for (int n = 1; n <= kRecords; ++n) {
        LogRequest(u"busy", t, session, n, RecordText(t, n));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // Each record: prefix, header, its own text, blank line; and nothing else.
  std::vector<int> next(kThreads, 1);
  // The records come from other threads, so the prefix is checked for its form only and not
  // against this thread's ID.
  const std::vector<std::string> bodies = RecordBodies(ReadFile(PathOf("busy")), true);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& body : bodies) {
    const std::size_t msgid = body.find("msgid=");
    ASSERT_EQ(body.compare(0, 9, "request: "), 0) << body;
    ASSERT_NE(msgid, std::string::npos) << body;
    // "request: " is 9 characters long, so the endpoint ID starts at index 9; one digit is enough
    // for eight threads.
    const int t = body[9] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << body;
    // Skips the 6 characters of "msgid="; atoi stops at the newline after the number.
    const int n = std::atoi(body.c_str() + msgid + 6);
    EXPECT_EQ(body, "request: " + std::to_string(t) + " sessid=" + std::to_string(t) +
                        " msgid=" + std::to_string(n) + "\n" + RecordText(t, n) + "\n\n");
    // Threads may alternate in any way, but within one thread the numbers must run 1, 2, 3 and so
    // on. With the total of 1600 checked above, this also rules out lost and doubled records.
    EXPECT_EQ(n, next[t]) << "records of one thread stay in order";
    next[t] = n + 1;
  }
}

}  // namespace
