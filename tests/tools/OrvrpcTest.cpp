// The orvrpc tool across real processes: `orvrpc serve` runs as a child on a
// Unix socket, on TCP loopback or on TLS (certificates by flags for the
// server, by environment for the clients), and the other subcommands run as children
// against it; one case drives the library directly against a server that is
// killed under load. Every child is killed and reaped on every path.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Process.h"
#include "orvcore/JSON.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/Health.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace {

using orvrpc::ChildOptions;
using orvrpc::ChildProcess;
using orvrpc::RunResult;

const std::chrono::seconds kRunLimit(30);

#ifdef ORVRPC_BINARY
// The build defines ORVRPC_BINARY when it also builds the tool; the value becomes argv[0] of each
// child that ToolOptions describes.
const char kTool[] = ORVRPC_BINARY;
#else
// An empty path marks a build without the tool. Both fixtures test the first character in SetUp
// and skip, so no case tries to start an empty program name.
const char kTool[] = "";
#endif

// A fresh directory for one case, removed at its end.
class TempDirectory {
 public:
  TempDirectory() : mPath(orvrpc::MakeTempDirectory("orvrpc-test")) {}
  ~TempDirectory() {
    // The error_code overload of remove_all reports a failed removal here instead of throwing,
    // which matters because an exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// Builds the options shared by servers and clients: the tool's path first, then the arguments in
// the order given. Nothing is captured and stdin is not redirected here; a caller that needs
// either sets it on the returned copy.
ChildOptions ToolOptions(const std::vector<std::string>& arguments, const std::string& tmpdir) {
  ChildOptions options;
  options.argv.push_back(kTool);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // This assigns the whole list, so variables for one case, such as the TLS ones in
  // OrvrpcTool::Options, have to be appended afterwards. TMPDIR points into the case's own
  // directory, so temporary files made there go away with it.
  options.environment = {{"TMPDIR", tmpdir}, {"ORVCORE_DEBUG_DB", ""}};
  return options;
}

// `orvrpc serve` as a child process, listening once constructed.
class ServerProcess {
 public:
  // Starts the child and blocks until its first line of output or for 10 seconds. It does not
  // throw or fail the test when the line is missing or different; it leaves Spec() empty, so a
  // caller has to check Spec() before using the server.
  ServerProcess(const std::string& listen, const std::string& tmpdir,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"serve", "--listen", listen, "--interval", "20"};
    // The extra flags follow the fixed ones, which lets a case add certificates or a push interval
    // without repeating the common part of the command line.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildOptions options = ToolOptions(arguments, tmpdir);
    options.captureStdout = true;
    mChild.reset(new ChildProcess(options));
    std::string line;
    const std::string prefix = "listening on ";
    if (mChild->ReadStdoutLine(line, std::chrono::seconds(10)) &&
        line.compare(0, prefix.size(), prefix) == 0)
      mSpec = line.substr(prefix.size());
  }
  // Asks the server to end, gives it 5 seconds, and kills it when Wait reports a negative status.
  // This also runs for a child that a case has already killed or waited for, so Terminate and Wait
  // have to cope with an ended process.
  ~ServerProcess() {
    mChild->Terminate();
    if (mChild->Wait(std::chrono::seconds(5)) < 0)
      mChild->Kill();
  }
  const std::string& Spec() const { return mSpec; }
  ChildProcess& Child() { return *mChild; }

 private:
  std::unique_ptr<ChildProcess> mChild;
  std::string mSpec;  // empty when the server did not start
};

orvcore::JSONValue ParseJSON(const std::string& text) {
  return orvcore::serialization::JSONParse(text);
}

// Gives -1 when the object has no such member, so a case can expect "absent" as a number: the log
// cases use -1 for the latency of a request without an answer. A member of another type makes
// any_cast throw, which GoogleTest reports as a failure of the case.
std::int64_t IntMember(const orvcore::JSONValue& object, const char* key) {
  orvcore::JSONValue member = orvcore::serialization::GetVariantInObject(object, key);
  return member ? boost::any_cast<std::int64_t>(*member) : -1;
}

// An absent member reads as an empty string, so comparing it with an expected text fails the check
// instead of dereferencing a null value.
std::string StringMember(const orvcore::JSONValue& object, const char* key) {
  orvcore::JSONValue member = orvcore::serialization::GetVariantInObject(object, key);
  return member ? boost::any_cast<std::string>(*member) : std::string();
}

// Splits at newlines and keeps only what a newline ends: "a\n\nb\n" gives "a", "" and "b", while
// "1\n2" gives just "1". A command that forgets its last newline therefore comes out one line
// short.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// One server per case, on the transport the parameter names.
class OrvrpcTool : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps GoogleTest from running the test body, so mServer
    // may stay null here. The failed assertion further down has the same effect, which is why the
    // bodies use mServer without checking it.
    if (kTool[0] == '\0')
      GTEST_SKIP() << "the orvrpc tool is not part of this build";
    std::vector<std::string> extra = ServerTlsFlags();
    // Every session of this server gets a tick at this interval, so pushes can arrive between a
    // request and its answer in any of these cases. The watch cases depend on the ticks; the
    // verbose case has to filter them out.
    extra.insert(extra.end(), {"--push-interval", "50"});
    mServer.reset(new ServerProcess(Listen(), mDirectory.Path(), extra));
    ASSERT_FALSE(mServer->Spec().empty()) << "orvrpc serve did not report listening";
  }

  bool Tls() const { return std::string(GetParam()) == "tls"; }
  // Over TLS the server's certificate comes by flags.
  std::vector<std::string> ServerTlsFlags() const {
    if (!Tls())
      return {};
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and this method
    // returns a vector. A failure is recorded and the flags are still built.
    EXPECT_TRUE(mCertificates.Made());
    return {"--cert", mCertificates.File("server.crt"), "--key", mCertificates.File("server.key"),
            "--ca",   mCertificates.File("ca.crt")};
  }
  std::string Listen() const {
    // The socket lies in the case's own directory, so cases running at the same time do not meet.
    // The path is the same at each call within a case, which lets the kill test start a second
    // server at the same address.
    if (std::string(GetParam()) == "unix")
      return "unix:" + mDirectory.Path() + "/serve.sock";
    // Port 0 lets the kernel pick a free port. The result is only good for listening; clients
    // connect to Spec(), which carries the port actually chosen.
    return Tls() ? "tls:127.0.0.1:0" : "tcp:127.0.0.1:0";
  }

  // Over TLS the client's certificate comes from the environment.
  ChildOptions Options(const std::vector<std::string>& arguments) {
    // Starts from the common options and adds to them. Cases that need captured output or a stdin
    // file change the returned copy; the others go through Tool().
    ChildOptions options = ToolOptions(arguments, mDirectory.Path());
    if (Tls()) {
      options.environment.push_back({"ORVRPC_CERT", mCertificates.File("client.crt")});
      options.environment.push_back({"ORVRPC_KEY", mCertificates.File("client.key")});
      options.environment.push_back({"ORVRPC_CA", mCertificates.File("ca.crt")});
    }
    return options;
  }
  RunResult Tool(const std::vector<std::string>& arguments) {
    return orvrpc::RunToEnd(Options(arguments), kRunLimit);
  }

  const std::string& Spec() const { return mServer->Spec(); }

  // The order of these members matters: they are destroyed in reverse, so the server is stopped
  // before the certificates and the directory holding its socket go away.
  TempDirectory mDirectory;
  TlsTestCertificates mCertificates;
  std::unique_ptr<ServerProcess> mServer;
};

// Each TEST_P below runs three times, once for each of these transports, with a new fixture and a
// new server process each time.
INSTANTIATE_TEST_SUITE_P(Transports, OrvrpcTool, ::testing::Values("unix", "tcp", "tls"));

TEST_P(OrvrpcTool, CallPrintsTheResultOrTheErrorAnswerWithItsExitStatus) {
  struct Case {
    const char* method;
    const char* params;
    int status;
    std::int64_t code;   // 0: a result is expected
    const char* output;  // the whole result, or a piece of the error message
  };
  // Results and error answers both come from the server and are both printed on stdout; the exit
  // status, 0 or 1, tells them apart. The row with 9223372036854775807 adds 1 to the largest
  // signed 64-bit integer, so the sum cannot be represented and the method has to answer with an
  // error instead of wrapping.
  const Case cases[] = {
      {"echo", "[{\"a\":[1,\"x\"]}]", 0, 0, "{\"a\":[1,\"x\"]}"},
      {"add", "[2,3]", 0, 0, "5"},
      {"nosuch", "[1]", 1, -10002, "Unknown request - Original request: '{\"id\":"},
      {"add", "[1]", 1, -10003, "Expected 2 parameters, got 1 , for: add"},
      {"fail", "[]", 1, -10000, "fail: this method always fails"},
      {"add", "[9223372036854775807,1]", 1, -10000, "does not fit in 64 bits"},
      {"add", "[2,\"three\"]", 1, -32602, "add: parameter 1: expected an integer, got a string"},
      {"sleep", "[null]", 1, -32602, "sleep: parameter 0: expected an integer, got null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    RunResult run = Tool({"call", Spec(), c.method, c.params});
    EXPECT_EQ(run.status, c.status) << run.err;
    // A result is compared whole, including the single newline after it: add with [2,3] must print
    // "5\n" and nothing more. An error message is only searched for a piece, since it also quotes
    // the original request.
    if (c.code == 0) {
      EXPECT_EQ(run.out, std::string(c.output) + "\n");
      continue;
    }
    orvcore::JSONValue error =
        orvcore::serialization::GetVariantInObject(ParseJSON(run.out), "error");
    EXPECT_EQ(IntMember(error, "code"), c.code) << run.out;
    EXPECT_NE(StringMember(error, "message").find(c.output), std::string::npos) << run.out;
    // The original request is quoted without the NUL that ended it on the wire.
    EXPECT_EQ(run.out.find("\\u0000"), std::string::npos) << run.out;
  }
}

// The server's method list, and the warnings it gives before a request that
// cannot be right; the request still goes out and gets the server's answer.
TEST_P(OrvrpcTool, ListPrintsTheServersMethodsAndCallWarnsAboutWhatItDoesNotList) {
  RunResult list = Tool({"list", Spec()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::map<std::string, std::string> kinds;
  std::map<std::string, std::int64_t> counts;
  orvcore::JSONValue answer = ParseJSON(list.out);
  orvcore::JSONArray* items = orvcore::AsArray(answer);
  ASSERT_NE(items, nullptr) << list.out;
  // Indexes the list by name, so the order in which the server lists its methods does not matter.
  // A method missing from the list shows up below as an empty kind or a count of 0, which fails
  // the comparison without crashing.
  for (const orvcore::JSONValue& item : *items) {
    kinds[StringMember(item, "name")] = StringMember(item, "kind");
    counts[StringMember(item, "name")] = IntMember(item, "params");
  }
  EXPECT_EQ(kinds["add"], "request");
  EXPECT_EQ(counts["add"], 2);
  EXPECT_EQ(kinds["count"], "xid");
  EXPECT_EQ(kinds["note"], "notification");
  EXPECT_EQ(kinds["tick"], "push");
  EXPECT_EQ(counts["tick"], 1);

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string warning;  // "": none
  };
  // Warnings go to stderr and do not set the exit status. The nosuch row and the add row with one
  // parameter end with 1 because the server answers with an error; the count row ends with 1
  // because the tool holds the request back, as CallRefusesAnXidMethod checks. A notification to
  // an "id" method still ends with 0, and --no-check silences the warning.
  const Case cases[] = {
      {{"call", Spec(), "add", "[2,3]"}, 0, ""},
      {{"call", Spec(), "nosuch", "[1]"}, 1, "warning: " + Spec() + " lists no method nosuch"},
      {{"call", Spec(), "add", "[1]"}, 1, "warning: add takes 2 parameters"},
      {{"call", Spec(), "count", "[1]", "--timeout", "0.3"}, 1,
       "warning: count is an \"xid\" method"},
      {{"notify", Spec(), "add", "[1,2]"}, 0, "warning: add is an \"id\" method"},
      {{"call", Spec(), "nosuch", "[1]", "--no-check"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[2]);
    RunResult run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.warning.empty())
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    else
      EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
  }
}

TEST_P(OrvrpcTool, ParamsComeFromTheArgumentFromStdinOrFromAFile) {
  const std::string file = mDirectory.Path() + "/params.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a child reads it. The text is spread over lines with spaces on purpose: the
  // expected output is compact, so the parameters must have been parsed and written anew.
  std::ofstream(file) << "[\n  {\"big\": [1, 2, 3]}\n]\n";
  struct Case {
    std::vector<std::string> arguments;
    bool fromStdin;
  };
  // Four spellings of one input: "-" reads stdin, "@" followed by a path reads a file, and both
  // are accepted either in place of the params argument or as the value of --params.
  const Case cases[] = {
      {{"call", Spec(), "echo", "-"}, true},
      {{"call", Spec(), "echo", "--params", "-"}, true},
      {{"call", Spec(), "echo", "@" + file}, false},
      {{"call", Spec(), "echo", "--params=@" + file}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ChildOptions options = Options(c.arguments);
    if (c.fromStdin)
      options.stdinPath = file;
    RunResult run = orvrpc::RunToEnd(options, kRunLimit);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"big\":[1,2,3]}\n");
  }
}

TEST_P(OrvrpcTool, VerboseShowsEveryMessageSentAndReceivedOnStderr) {
  RunResult run = Tool({"call", Spec(), "add", "[2,3]", "-v"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5\n");
  // The method list asked for, then add; pushes of the server come between.
  std::vector<std::string> sent, received;
  // Sorts the lines by direction. Whatever is neither a push nor marked "->" counts as received,
  // so an unexpected warning on stderr makes the count of three below fail.
  for (const std::string& line : Lines(run.err)) {
    if (line.find("\"push\":true") != std::string::npos)
      continue;
    (line.rfind("orvrpc: -> ", 0) == 0 ? sent : received).push_back(line);
  }
  // The hello comes first and its answer before any other.
  ASSERT_EQ(sent.size(), 3u) << run.err;
  ASSERT_EQ(received.size(), 3u) << run.err;
  EXPECT_NE(sent[0].find("{\"id\":0,\"method\":\"orvmarshal.hello\""), std::string::npos)
      << sent[0];
  EXPECT_NE(received[0].find("{\"id\":0,\"result\":{\"features\":"), std::string::npos)
      << received[0];
  EXPECT_NE(sent[1].find("\"method\":\"orvmarshal.methods\""), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find("\"method\":\"add\",\"params\":[2,3]"), std::string::npos) << sent[2];
  // rfind with position 0 can only match at the start, so this is a prefix test. received[2]
  // answers the add: the hello and the method list were answered before it.
  EXPECT_EQ(received[2].rfind("orvrpc: <- {\"id\":", 0), 0u) << received[2];
  EXPECT_NE(received[2].find("\"result\":5"), std::string::npos) << received[2];
}

// A stream ends when the server ends it, at once: the idle timeout is not
// waited out; an "id"-only method refuses an "xid" request at once.
TEST_P(OrvrpcTool, StreamEndsWhenTheServerEndsItOrRefusesIt) {
  // The long timeout makes the point of the case visible: if the refusal did not end the command,
  // it would sit there for 30 seconds and report "no answer in", which is checked to be absent.
  RunResult refused = Tool({"stream", Spec(), "echo", "[1]", "--timeout", "30"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("-10002"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("does not answer \\\"xid\\\" requests"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.err.find("warning: echo is an \"id\" method"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("no answer in"), std::string::npos) << refused.err;

  struct Case {
    const char* count;
    const char* out;
  };
  // [3] must give three lines and [0] none at all, and both end with status 0: an empty stream is
  // a normal end, not a failure.
  for (const Case& c : {Case{"[3]", "1\n2\n3\n"}, Case{"[0]", ""}}) {
    SCOPED_TRACE(c.count);
    const auto start = std::chrono::steady_clock::now();
    RunResult ended = Tool({"stream", Spec(), "count", c.count, "--timeout", "30"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, c.out);
    EXPECT_EQ(ended.err.find("no answer in"), std::string::npos) << ended.err;
    // Far below the idle timeout: the end came, not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  }
}

// "call" on a method the list gives as "xid" only sends nothing and says
// what to use; --no-check sends it, and the server refuses it with -10002.
TEST_P(OrvrpcTool, CallRefusesAnXidMethod) {
  // Nothing was sent, so there is no answer to print and stdout stays empty; the explanation goes
  // to stderr. The second run shows that the refusal is the tool's own, since with --no-check the
  // error comes from the server and lands on stdout.
  RunResult refused = Tool({"call", Spec(), "count", "[1]"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("not sent: count answers \"xid\" requests only; use orvrpc stream"),
            std::string::npos)
      << refused.err;
  RunResult sent = Tool({"call", Spec(), "count", "[1]", "--no-check"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.out.find("-10002"), std::string::npos) << sent.out;
}

// --deadline goes with the request to a server that reads deadlines; one
// that cannot be met is not started.
TEST_P(OrvrpcTool, DeadlineIsSentWithTheRequest) {
  // The option is given in seconds and travels in milliseconds, so 5 appears as 5000 in the
  // message that -v shows. The negative value below is a usage error, with status 2 instead of the
  // 1 of an error answer.
  RunResult verbose = Tool({"call", Spec(), "sleep", "[0]", "--deadline", "5", "-v"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("\"deadline\":5000"), std::string::npos) << verbose.err;
  RunResult bad = Tool({"call", Spec(), "sleep", "[0]", "--deadline", "-1"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST_P(OrvrpcTool, NotifyReturnsOnlyOnceTheServerHasTakenTheNotification) {
  // Each note is sent by a process of its own over a session of its own. The order read back below
  // is certain only because notify does not return before the server has taken the note; otherwise
  // the second could overtake the first.
  for (const char* note : {"[\"first\"]", "[{\"n\":2}]"}) {
    RunResult run = Tool({"notify", Spec(), "note", note});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The params argument is left out here, which call accepts for a method that needs none.
  RunResult notes = Tool({"call", Spec(), "notes"});
  EXPECT_EQ(notes.status, 0) << notes.err;
  EXPECT_EQ(notes.out, "[\"first\",{\"n\":2}]\n");
}

TEST_P(OrvrpcTool, WatchPrintsPushesAsTheyArrive) {
  RunResult run = Tool({"watch", Spec(), "--count", "3", "--timeout", "20"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  // Ticks have to rise strictly and start above 0. Gaps are allowed, because the check is about
  // order and repetition, not about seeing every tick.
  std::int64_t previous = 0;
  for (const std::string& line : lines) {
    orvcore::JSONValue push = ParseJSON(line);
    EXPECT_EQ(StringMember(push, "method"), "tick") << line;
    orvcore::JSONArray* params =
        orvcore::AsArray(orvcore::serialization::GetVariantInObject(push, "params"));
    // Stops the case before the element is read below; a push without exactly one parameter would
    // otherwise lead to an access through null or past the end.
    ASSERT_TRUE(params != nullptr && params->size() == 1) << line;
    std::int64_t tick = boost::any_cast<std::int64_t>(*(*params)[0]);
    EXPECT_GT(tick, previous);
    previous = tick;
  }
}

// Sends SIGINT to one of pid's threads other than its first (a transport
// thread), as the kernel may choose for a signal sent to the process; false
// when pid has no other thread.
static bool InterruptAnotherThread(long pid) {
  // The kernel lists one entry per thread of the process in this directory, named by thread ID;
  // the first thread has the ID of the process itself.
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr)
    return false;
  long other = 0;
  while (dirent* entry = ::readdir(tasks)) {
    // The entries "." and ".." read as 0 and are passed over by the test for a positive number.
    // With entries 4100, 4101 and 4102 for process 4100, the one listed last among 4101 and 4102
    // is chosen.
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid > 0 && tid != pid)
      other = tid;
  }
  ::closedir(tasks);
  // tgkill directs the signal at one thread, where kill would leave the choice to the kernel. If
  // that thread has ended since the directory was read, the call fails and the result is false.
  return other != 0 &&
         ::syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(other), SIGINT) == 0;
}

// Ctrl-C cancels what a command has in flight and ends it with 130, whichever
// of the tool's threads the signal lands on.
TEST_P(OrvrpcTool, SigintCancelsWhatIsInFlightAndExitsWith130) {
  struct Case {
    std::vector<std::string> arguments;
    const char* inFlight;  // on stderr (-v) once the command waits
    const char* says;
    bool toAnotherThread;  // the signal goes to a transport thread
  };
  // The large arguments keep the sleep and the stream busy, so a command cannot finish by itself
  // before the signal comes. Each inFlight text appears on stderr only when the request has gone
  // out, or when the first answer or push has come in.
  const Case cases[] = {
      {{"call", Spec(), "sleep", "[20000]", "-v"}, "\"method\":\"sleep\"", "request", false},
      {{"stream", Spec(), "count", "[100000]", "-v"}, "{\"result\":1,", "request", false},
      {{"watch", Spec(), "-v"}, "\"push\":true", "watched", false},
      {{"call", Spec(), "sleep", "[20000]", "-v"}, "\"method\":\"sleep\"", "request", true},
      {{"watch", Spec(), "-v"}, "\"push\":true", "watched", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.toAnotherThread ? " (to a transport thread)" : ""));
    ChildOptions options = Options(c.arguments);
    options.captureStdout = true;
    options.captureStderr = true;
    ChildProcess child(options);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in slices of 20 ms until the marker shows, for 10 seconds at most. Signalling earlier
    // could hit the tool while it is still connecting, with nothing to cancel. Draining also keeps
    // the child going: the stream writes a lot, and a full pipe that nobody reads would block it.
    while (child.Stderr().find(c.inFlight) == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
      child.DrainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_NE(child.Stderr().find(c.inFlight), std::string::npos) << child.Stderr();
    if (c.toAnotherThread)
      ASSERT_TRUE(InterruptAnotherThread(child.Pid()));
    else
      child.Interrupt();
    ASSERT_TRUE(child.DrainUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // 130 is the shell's convention for an end by SIGINT, 128 plus signal number 2.
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 130) << child.Stderr();
    EXPECT_NE(child.Stderr().find(std::string("interrupted; ") + c.says), std::string::npos)
        << child.Stderr();
  }
}

TEST_P(OrvrpcTool, StreamEndsWithStatusTwoWhenTheServerStops) {
  ChildOptions options = Options({"stream", Spec(), "count", "[100000]"});
  options.captureStdout = true;
  options.captureStderr = true;
  ChildProcess orphaned(options);
  std::string line;
  // Reading the first line proves that the stream is under way before the server is taken away;
  // without it the command might fail on connecting, which is a different path.
  ASSERT_TRUE(orphaned.ReadStdoutLine(line, std::chrono::seconds(10)));
  EXPECT_EQ(line, "1");
  // Runs the ServerProcess destructor, which terminates the server and kills it if it is still
  // there after 5 seconds. The stream loses its server either way. The fixture later destroys an
  // empty pointer, which does nothing.
  mServer.reset();
  ASSERT_TRUE(orphaned.DrainUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(orphaned.Wait(std::chrono::seconds(10)), 2);
  EXPECT_NE(orphaned.Stderr().find("ended"), std::string::npos) << orphaned.Stderr();
}

// Every pending "id" request fails once with -10001 when the server process
// dies, and the client's process carries on with a new connection.
TEST_P(OrvrpcTool, KillingTheServerFailsEachOfAHundredPendingRequestsExactlyOnce) {
  std::mutex mutex;  // guards the three tables below
  std::map<std::int64_t, int> failures;
  std::map<std::int64_t, std::int32_t> codes;
  int results = 0;
  std::atomic<bool> echoed(false);
  orvtransport::SocketSettings settings;
  if (Tls())
    settings.tls = mCertificates.Client();
  // This one transporter serves both clients of the case, before and after the kill, which is what
  // shows that the client's process can carry on.
  auto transporter = orvtransport::SocketTransporter::Create(settings);
  {
    // The callbacks below hold references to the tables and the mutex, so the client lives in this
    // inner block and is destroyed before them. Ending the block also lets the case check
    // afterwards that destruction did not report any failure a second time.
    orvmarshal::RPCClient client(transporter->Connect(Spec()), u"kill-test");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 100; ++i) {
      orvcore::JSONValue message = ParseJSON("{\"method\":\"sleep\",\"params\":[600000]}");
      ids.push_back(client.SendRequest(
          message,
          [&](const orvcore::JSONValue&, std::int64_t) {
            std::lock_guard<std::mutex> lock(mutex);
            ++results;
          },
          [&](std::int32_t code, const std::u16string&, std::int64_t id) {
            std::lock_guard<std::mutex> lock(mutex);
            ++failures[id];
            codes[id] = code;
          }));
      ASSERT_NE(ids.back(), 0);
    }
    // Answered after the sleeps were taken: the session delivers in order.
    client.SendRequest(
        ParseJSON("{\"method\":\"echo\",\"params\":[1]}"),
        [&](const orvcore::JSONValue&, std::int64_t) { echoed = true; },
        orvmarshal::ErrorCallback());
    // Polls for up to 10 seconds (1000 times 10 ms). The echo is answered while the hundred sleeps
    // are still pending, so once it arrives the server is known to hold all of them.
    for (int i = 0; i < 1000 && !echoed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(echoed);

    mServer->Child().Kill();
    // The lock is taken in a block of its own and released before the sleep, so that the error
    // callbacks can get in between two looks. The loop ends early once each ID has an entry.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failures.size() == ids.size())
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Declared after the client in the same block, so it is released before the client is
    // destroyed. In the other order, an error callback run by the destructor would wait for a
    // mutex its own thread holds.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(results, 0);
    // The table is keyed by ID, so equal sizes also mean that the hundred IDs are distinct. The
    // loop below then tells one failure from several: the size alone would not show an ID that
    // failed twice.
    ASSERT_EQ(failures.size(), ids.size());
    for (std::int64_t id : ids) {
      EXPECT_EQ(failures[id], 1) << id;
      EXPECT_EQ(codes[id], orvmarshal::ErrorCode_kConnectionTerminated) << id;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : failures)
      EXPECT_EQ(entry.second, 1) << "failed again at destruction: " << entry.first;
  }

  // On the Unix transport this listens on the path the killed server used. That process had no
  // chance to remove its socket file, so the new one has to cope with finding it there. For TCP
  // and TLS a new port is chosen.
  ServerProcess replacement(Listen(), mDirectory.Path(), ServerTlsFlags());
  ASSERT_FALSE(replacement.Spec().empty());
  orvmarshal::RPCClient client(transporter->Connect(replacement.Spec()), u"kill-test");
  // 0 stands for "no answer yet" in the loop below, which works because the expected sum, 40 + 2 =
  // 42, is not 0.
  std::atomic<std::int64_t> sum(0);
  client.SendRequest(
      ParseJSON("{\"method\":\"add\",\"params\":[40,2]}"),
      [&](const orvcore::JSONValue& result, std::int64_t) {
        sum = boost::any_cast<std::int64_t>(*result);
      },
      orvmarshal::ErrorCallback());
  for (int i = 0; i < 1000 && sum == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sum, 42);
}

// For cases that start their own server, in the shape they need, or no server at all. Its Tool()
// adds no TLS variables to the environment, so certificates reach the tool by flags alone.
class OrvrpcCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool[0] == '\0')
      GTEST_SKIP() << "the orvrpc tool is not part of this build";
  }
  RunResult Tool(const std::vector<std::string>& arguments) {
    return orvrpc::RunToEnd(ToolOptions(arguments, mDirectory.Path()), kRunLimit);
  }
  TempDirectory mDirectory;
};

// Socket activation: the parent binds and listens, the server takes the
// descriptor over (as an init system starts a service on first connect).
TEST_F(OrvrpcCommandLine, ServeTakesOverAListeningSocketItsParentHandedIt) {
  const std::string path = mDirectory.Path() + "/activated.sock";
  // The socket is already listening when the child starts, and the child inherits the descriptor
  // under the same number. That is why the number can be passed as text: descriptor 7 becomes
  // "fd:7".
  const int fd = sockettest::ListenUnixSocket(path);  // inherited: not close-on-exec
  ASSERT_GE(fd, 0);
  ServerProcess server("fd:" + std::to_string(fd), mDirectory.Path());
  ::close(fd);  // the child holds it now
  ASSERT_FALSE(server.Spec().empty()) << "orvrpc serve did not report listening";
  // The client connects by path although the server was told only a number, so an answer shows
  // that the inherited socket is the one being served. The parent's copy is closed by now and
  // cannot be what keeps it open.
  const RunResult result = Tool({"call", "unix:" + path, "add", "[2,3]"});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("5\n", result.out);
}

TEST_F(OrvrpcCommandLine, TlsTakesCertificatesByFlagsAndRefusesAClientWithout) {
  TlsTestCertificates certificates;
  ASSERT_TRUE(certificates.Made());
  const std::string ca = certificates.File("ca.crt");
  ServerProcess server("tls:127.0.0.1:0", mDirectory.Path(),
                       {"--cert", certificates.File("server.crt"), "--key",
                        certificates.File("server.key"), "--ca", ca});
  ASSERT_EQ(0u, server.Spec().rfind("tls:127.0.0.1:", 0)) << server.Spec();
  RunResult call = Tool({"call", server.Spec(), "add", "[2,3]", "--cert",
                         certificates.File("client.crt"), "--key", certificates.File("client.key"),
                         "--ca", ca});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "5\n");
  // Only the CA is given, so this client can check the server but has nothing to show for itself.
  // The command ends with 2, the status of a failed connection, and not with the 1 of an error
  // answer.
  RunResult anonymous = Tool({"call", server.Spec(), "add", "[2,3]", "--ca", ca});
  EXPECT_EQ(anonymous.status, 2);
  EXPECT_NE(anonymous.err.find("no client certificate"), std::string::npos) << anonymous.err;
  // A server without its key file cannot start.
  RunResult keyless = Tool({"serve", "--listen", "tls:127.0.0.1:0", "--cert",
                            certificates.File("server.crt"), "--ca", ca});
  EXPECT_EQ(keyless.status, 2);
  EXPECT_NE(keyless.err.find("private key"), std::string::npos) << keyless.err;
}

TEST_F(OrvrpcCommandLine, UsageAndConnectionErrorsExitWithStatusTwoAndSayWhy) {
  // Nothing ever listens at this path. Rows that misuse an argument must still name the argument
  // and not the path, which shows that arguments are checked before a connection is tried; the
  // rows expecting "nobody.sock" are the real connection failures.
  const std::string nobody = "unix:" + mDirectory.Path() + "/nobody.sock";
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {{}, "usage: orvrpc COMMAND"},
      {{"frob"}, "unknown command 'frob'"},
      {{"call"}, "missing arguments"},
      {{"call", nobody, "add", "2,3"}, "params must be a JSON array"},
      {{"call", nobody, "add", "[2,3]", "--timeout", "soon"}, "--timeout"},
      {{"call", nobody, "add", "[2,3]", "--bogus"}, "unknown option --bogus"},
      {{"stream", nobody, "count", "[3]", "--count", "-1"}, "--count"},
      {{"serve"}, "--listen SPEC is required"},
      {{"serve", "--listen", "carrier-pigeon:x"}, "carrier-pigeon:x"},
      {{"call", nobody, "echo", "[1]"}, "nobody.sock"},
      {{"watch", nobody}, "nobody.sock"},
      {{"log", mDirectory.Path() + "/missing.log"}, "cannot read"},
      {{"call", nobody, "echo", "@" + mDirectory.Path() + "/missing.json"},
       "cannot read params from"},
      {{"call", nobody, "echo", "[1]", "--params", "[2]"}, "unexpected argument"},
      {{"stream", nobody, "count", "[1]", "--timeout", "-1"}, "--timeout"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments)
      line += argument + " ";
    SCOPED_TRACE(line);
    RunResult run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    // Errors of this kind go to stderr alone, so a script reading stdout does not take a message
    // for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// --help, `orvrpc help COMMAND` and the man page come from one text.
TEST_F(OrvrpcCommandLine, EverySubcommandExplainsItselfWithHelp) {
  RunResult man = Tool({"help", "--man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.out.rfind(".TH ORVRPC 1", 0), 0u) << man.out;
  // For each command, both ways of asking must give the same text to the letter, beginning with
  // its usage line, and the man page must have a section for it. The newline after the name in
  // that last check makes the heading match the whole name and not just its beginning.
  for (const char* command :
       {"serve", "call", "notify", "stream", "watch", "list", "log", "demo", "bench"}) {
    RunResult run = Tool({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: orvrpc ") + command, 0), 0u) << run.out;
    RunResult help = Tool({"help", command});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out, run.out);
    EXPECT_NE(man.out.find(std::string(".SS ") + command + "\n"), std::string::npos) << command;
  }
  RunResult unknown = Tool({"help", "frob"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no command 'frob'"), std::string::npos) << unknown.err;
}

// A push of any method and any shape reaches watch; --method NAME:N filters.
TEST_F(OrvrpcCommandLine, WatchShowsEveryPushWhateverItsShapeAndFiltersByMethod) {
  // The server runs inside the test here and not as a child, because the demo server pushes only
  // its own ticks and this case needs pushes of other shapes.
  auto transporter = orvtransport::SocketTransporter::Create();
  std::mutex mutex;  // guards sessions
  std::vector<orvtransport::SessionPtr> sessions;
  {
    // The server lives in this block so that it is gone before the transporter is shut down. The
    // mutex and the session list stand outside it, since the listener refers to them for as long
    // as the server exists.
    orvmarshal::RPCServer server(
        transporter->Listen("unix:" + mDirectory.Path() + "/pushes.sock"), u"pusher");
    // Keeps each new session so that the test can ask for the pusher of the one belonging to its
    // watch process. It has to be set before the first child starts, or that child's session would
    // be missed.
    server.SetSessionStartListener([&](const orvtransport::SessionPtr& session) {
      std::lock_guard<std::mutex> lock(mutex);
      sessions.push_back(session);
      return true;
    });
    const std::string spec = "unix:" + mDirectory.Path() + "/pushes.sock";
    const char* const pushes[] = {"{\"method\":\"odd\",\"params\":{\"a\":1}}",
                                  "{\"method\":\"bare\"}",
                                  "{\"method\":\"tick\",\"params\":[1,2,3]}"};
    struct Case {
      std::vector<std::string> arguments;
      std::vector<std::string> shown;
    };
    // In the second row the number after the colon is a parameter count: the tick carries [1,2,3],
    // so tick:3 lets it through while tick:1 does not, and the repeated option shows that either
    // may match. The expected lines carry "push":true although the texts sent do not have it.
    const Case cases[] = {
        {{"watch", spec, "--count", "3"},
         {"{\"method\":\"odd\",\"params\":{\"a\":1},\"push\":true}",
          "{\"method\":\"bare\",\"push\":true}",
          "{\"method\":\"tick\",\"params\":[1,2,3],\"push\":true}"}},
        {{"watch", spec, "--method", "tick:1", "--method", "tick:3", "--count", "1"},
         {"{\"method\":\"tick\",\"params\":[1,2,3],\"push\":true}"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.arguments.size());
      ChildOptions options = ToolOptions(c.arguments, mDirectory.Path());
      options.captureStdout = true;
      options.captureStderr = true;
      ChildProcess watch(options);
      orvtransport::SessionPtr session;
      // Waits up to 10 seconds for the child to connect. The list is emptied at each look, so the
      // second case cannot pick up the session left over from the first.
      for (int i = 0; i < 1000 && !session; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!sessions.empty())
            session = sessions.back();
          sessions.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(session);
      boost::shared_ptr<orvmarshal::Pusher> pusher = server.GetPusher(session);
      ASSERT_TRUE(pusher);
      for (const char* push : pushes)
        EXPECT_TRUE(pusher->SendPushNotification(ParseJSON(push)));
      // The child ends by itself once it has shown as many pushes as --count asks for. A filter
      // that let too little through would leave it waiting and fail here.
      ASSERT_TRUE(watch.DrainUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
      EXPECT_EQ(watch.Wait(std::chrono::seconds(10)), 0) << watch.Stderr();
      EXPECT_EQ(Lines(watch.Stdout()), c.shown);
    }
  }
  transporter->Shutdown();
}

// watch without --method tells when the server's method list declares no
// push at all (it then waits all the same), and stays quiet when it does.
TEST_F(OrvrpcCommandLine, WatchSaysWhenTheServerListsNoPushes) {
  struct Case {
    std::vector<std::string> serveFlags;
    bool noted;
  };
  // With an interval of 60000 the server lists its tick, but none arrives during the 0.3 seconds
  // that watch stays. Both rows therefore time out with status 1 and an empty stdout, and only the
  // note differs.
  const Case cases[] = {{{}, true}, {{"--push-interval", "60000"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noted ? "no pushes" : "ticks");
    // Both rounds use the same path; the server of the first is stopped at the end of its round,
    // before the second one starts listening.
    ServerProcess server("unix:" + mDirectory.Path() + "/quiet.sock", mDirectory.Path(),
                         c.serveFlags);
    ASSERT_FALSE(server.Spec().empty());
    RunResult run = Tool({"watch", server.Spec(), "--timeout", "0.3"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("lists no pushes") != std::string::npos, c.noted) << run.err;
    EXPECT_NE(run.err.find("timed out"), std::string::npos) << run.err;
  }
}

// A log written by hand: the request and its answer straddle midnight at the
// turn of the year, a second process reuses msgid 2, and a received text
// ends in its NUL.
TEST_F(OrvrpcCommandLine, LogPairsRequestsWithTheirAnswersAndListsTheUnanswered) {
  const std::string path = mDirectory.Path() + "/brennic.rpc.app.client.log";
  // Opened in binary mode to write the bytes as given. The NUL is streamed as a separate character
  // because a string literal passed to << ends at its first NUL and would lose what follows.
  std::ofstream(path, std::ios::binary)
      << "[100:1a] 12/31/2026 23:59:59.900 client-sess-start: 55aa sessid=1, spec=\"unix:/x\"\n\n"
      << "[100:1a] 12/31/2026 23:59:59.900 request: 55aa sessid=1 msgid=2\n"
      << "{\"id\":2,\"method\":\"add\",\"params\":[2,3]}\n\n"
      << "[100:1b] 01/01/2027 00:00:00.150 response: 55aa sessid=1 msgid=2\n"
      << "{\"id\":2,\"result\":5}" << '\0' << "\n\n"
      << "[100:1a] 01/01/2027 00:00:01.000 request: 55aa sessid=1 msgid=3\n"
      << "{\"method\":\"count\",\"params\":[2],\"xid\":3}\n\n"
      << "[100:1b] 01/01/2027 00:00:01.010 response: 55aa sessid=1 msgid=3\n"
      << "{\"result\":1,\"xid\":3}\n\n"
      << "[100:1b] 01/01/2027 00:00:01.030 response: 55aa sessid=1 msgid=3\n"
      << "{\"result\":2,\"xid\":3}\n\n"
      << "[200:2a] 01/01/2027 00:00:02.000 request: 77bb sessid=1 msgid=2\n"
      << "{\"id\":2,\"method\":\"sleep\",\"params\":[1000]}\n\n"
      << "[100:1a] 01/01/2027 00:00:02.500 notification: 55aa sessid=1 msgid=0\n"
      << "{\"method\":\"note\",\"params\":[\"x\"]}\n\n"
      << "[100:1b] 01/01/2027 00:00:03.000 response: 55aa sessid=1 msgid=-1\n"
      << "{\"stray\":true}\n\n"
      << "[100:1b] 01/01/2027 00:00:03.100 notification: 55aa sessid=1 msgid=0\n"
      << "{\"method\":\"tick\",\"params\":[1],\"push\":true}" << '\0' << "\n\n";

  RunResult run = Tool({"log", path});
  ASSERT_EQ(run.status, 0) << run.err;
  orvcore::JSONValue report = ParseJSON(run.out);
  orvcore::JSONArray* requests =
      orvcore::AsArray(orvcore::serialization::GetVariantInObject(report, "requests"));
  ASSERT_TRUE(requests != nullptr && requests->size() == 3) << run.out;
  struct Expected {
    const char* method;
    const char* kind;
    std::int64_t answers, latency, last;  // -1: no answer
  };
  // The latencies follow from the stamps above. add: 23:59:59.900 to 00:00:00.150 is 250 ms,
  // across the change of year. count: asked at 1.000, answered at 1.010 and 1.030, so 10 for the
  // first answer and 30 for the last. sleep has no answer, so both values are absent and read as
  // -1.
  const Expected expected[] = {
      {"add", "id", 1, 250, 250}, {"count", "xid", 2, 10, 30}, {"sleep", "id", 0, -1, -1}};
  for (std::size_t i = 0; i < 3; ++i) {
    const orvcore::JSONValue& request = (*requests)[i];
    EXPECT_EQ(StringMember(request, "method"), expected[i].method);
    EXPECT_EQ(StringMember(request, "kind"), expected[i].kind);
    EXPECT_EQ(IntMember(request, "answers"), expected[i].answers);
    EXPECT_EQ(IntMember(request, "latencyMs"), expected[i].latency);
    EXPECT_EQ(IntMember(request, "lastLatencyMs"), expected[i].last);
  }
  orvcore::JSONArray* never =
      orvcore::AsArray(orvcore::serialization::GetVariantInObject(report, "neverAnswered"));
  ASSERT_TRUE(never != nullptr && never->size() == 1) << run.out;
  // The unanswered request is the one of process 200. It has the same session and message numbers
  // as the answered add of process 100, so pairing has to take the process into account.
  EXPECT_EQ(IntMember((*never)[0], "pid"), 200);
  EXPECT_EQ(IntMember(report, "notifications"), 1);
  EXPECT_EQ(IntMember(report, "pushes"), 1);  // received, so recorded as a notification
  // The response with msgid=-1 belongs to no request. It is counted here and is not treated as a
  // badly formed line.
  EXPECT_EQ(IntMember(report, "unmatchedAnswers"), 1);
  EXPECT_EQ(IntMember(report, "badLines"), 0);

  // One line per record, without NULs, for grep.
  RunResult records = Tool({"log", path, "--records"});
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_EQ(records.out.find('\0'), std::string::npos);
  std::vector<std::string> lines = Lines(records.out);
  // Ten records were written: one session start, three requests, four responses and two
  // notifications. lines[2] is the answer to add, with header and body joined by one space and the
  // NUL after the body gone.
  ASSERT_EQ(lines.size(), 10u) << records.out;
  EXPECT_EQ(lines[2],
            "[100:1b] 01/01/2027 00:00:00.150 response: 55aa sessid=1 msgid=2 "
            "{\"id\":2,\"result\":5}");
}

TEST_F(OrvrpcCommandLine, LogRefusesAFileWithNoRecord) {
  const std::string path = mDirectory.Path() + "/notes.txt";
  for (const char* content : {"", "just some text\n[not a header]\n"}) {
    // Truncation replaces what the previous round left. The first content is an empty file; the
    // second has a line in brackets, which must not be enough to pass for a record header.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    for (const char* output : {"--pretty", "--records"}) {
      RunResult run = Tool({"log", path, output});
      // Status 1, not 2: the file can be read but holds nothing to report. A file that cannot be
      // read gives 2, as the table of usage errors checks.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("holds no traffic-log record"), std::string::npos) << run.err;
    }
  }
}

TEST_F(OrvrpcCommandLine, DemoRunsEveryMessageKindAndItsClientLogPairsTheRequests) {
  RunResult demo = Tool({"demo"});
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  for (const char* piece :
       {"<- result 5", "error -10002: Unknown request - Original request: '", "error -10003",
        "error -10000", "end: the server ended the stream", "<- push {\"method\":\"tick\"",
        "<- result [\"hello from the demo\"]", "CancelRequest(4242, true) -> true",
        "error -10001: RPC connection terminated"})
    EXPECT_NE(demo.out.find(piece), std::string::npos) << piece << "\n" << demo.out;

  // The server process is gone once the demo has ended.
  const std::string serverPrefix = "server process ";
  // The demo prints the ID of the server it starts, and the digits are cut out up to the next
  // space: "server process 4711 ..." gives "4711".
  std::size_t at = demo.out.find(serverPrefix);
  ASSERT_NE(at, std::string::npos);
  std::string pid = demo.out.substr(at + serverPrefix.size());
  pid = pid.substr(0, pid.find(' '));
  // A process that has ended but has not been reaped still has its entry under /proc, so this
  // checks that the server was waited for and not merely stopped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "server process " << pid;

  const std::string logPrefix = "orvrpc log ";
  // The newline in front restricts the match to the start of a line, and the 1 added below skips
  // it again. The path is read up to the next space, so it must not contain one itself.
  at = demo.out.find("\n" + logPrefix);
  ASSERT_NE(at, std::string::npos) << demo.out;
  std::string path = demo.out.substr(at + 1 + logPrefix.size());
  path = path.substr(0, path.find(' '));
  RunResult log = Tool({"log", path});
  ASSERT_EQ(log.status, 0) << log.err;
  orvcore::JSONValue report = ParseJSON(log.out);
  // Collects the answer counts per method in the order of the report, so two requests of one
  // method give two entries: add was called twice and answered once each time, count once with
  // three answers.
  std::map<std::string, std::vector<std::int64_t> > answersByMethod;
  orvcore::JSONArray* requests =
      orvcore::AsArray(orvcore::serialization::GetVariantInObject(report, "requests"));
  ASSERT_NE(requests, nullptr) << log.out;
  for (const orvcore::JSONValue& request : *requests)
    answersByMethod[StringMember(request, "method")].push_back(IntMember(request, "answers"));
  EXPECT_EQ(answersByMethod["add"], (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(answersByMethod["count"], (std::vector<std::int64_t>{3}));
  // The nested request cancelled by its initial ID, and the one pending when
  // the server stopped.
  EXPECT_EQ(answersByMethod["sleep"], (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(IntMember(report, "badLines"), 0);
  EXPECT_EQ(IntMember(report, "notifications"), 1);  // the note sent
  EXPECT_GE(IntMember(report, "pushes"), 1);         // the tick received
}

}  // namespace

// ---- restarts: drain on SIGTERM, health, --wait, watch --reconnect ----

namespace {

// {"status"} of the health method, asked on client's open session.
std::string HealthOf(orvmarshal::RPCClient& client) {
  // Blocks until the answer comes, for up to 10 seconds, on the session the client already has. It
  // can therefore ask a draining server, where a new connection, as made by `orvrpc health`, would
  // be turned away.
  return StringMember(orvmarshal::Call(client, orvmarshal::kHealthName, {}, std::chrono::seconds(10)),
                      "status");
}

}  // namespace

TEST_F(OrvrpcCommandLine, ServeDrainsOnSigtermAnsweringWhatItReceivedAndHealthSaysSo) {
  ServerProcess server("unix:" + mDirectory.Path() + "/drain.sock", mDirectory.Path());
  ASSERT_FALSE(server.Spec().empty());
  auto transporter = orvtransport::SocketTransporter::Create(orvtransport::SocketSettings());
  // Held by a shared pointer because CallAsync takes the client in that form; the request is still
  // pending when that call returns.
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(server.Spec()),
                                                          u"drain-test");
  std::future<orvcore::JSONValue> slow =
      orvmarshal::CallAsync(client, "sleep", {300}, std::chrono::seconds(10));
  // Answered after the sleep was received: one session is served in order.
  EXPECT_EQ("serving", HealthOf(*client));
  server.Child().Terminate();
  // The open session is still served, and says so once the signal was seen.
  std::string health = HealthOf(*client);
  // The signal is handled in another process at its own pace, so the first answer after it may
  // still be "serving". Asking again every 10 ms, up to 1000 times, removes that race from the
  // check below.
  for (int i = 0; i < 1000 && health == "serving"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    health = HealthOf(*client);
  }
  EXPECT_EQ("draining", health);
  // get() blocks until the sleep is answered and would throw if the call had failed. The value 300
  // shows that a request received before the signal was carried out to its end.
  EXPECT_EQ(300, orvmarshal::As<std::int64_t>(slow.get()));
  // The client is still connected at this point, so the server exits by itself once its work is
  // done and does not wait for its peers to hang up.
  EXPECT_EQ(0, server.Child().Wait(std::chrono::seconds(20)));
  const RunResult after = Tool({"health", server.Spec()});
  EXPECT_EQ(2, after.status);
  EXPECT_EQ("unreachable\n", after.out);
  client.reset();
  transporter->Shutdown();
}

TEST_F(OrvrpcCommandLine, HealthExitsZeroWhenServingAndTwoWhenUnreachable) {
  const std::string spec = "unix:" + mDirectory.Path() + "/health.sock";
  // The state goes to stdout as one word and the reason to stderr, so a script can read the first
  // without parsing the second.
  const RunResult none = Tool({"health", spec});
  EXPECT_EQ(2, none.status);
  EXPECT_EQ("unreachable\n", none.out);
  EXPECT_NE(std::string::npos, none.err.find("cannot connect to " + spec)) << none.err;
  ServerProcess server(spec, mDirectory.Path());
  ASSERT_FALSE(server.Spec().empty());
  const RunResult serving = Tool({"health", spec});
  EXPECT_EQ(0, serving.status) << serving.err;
  EXPECT_EQ("serving\n", serving.out);
}

TEST_F(OrvrpcCommandLine, CallWaitsForAServerThatStartsLaterOnlyWhenAskedTo) {
  const std::string spec = "unix:" + mDirectory.Path() + "/late.sock";
  const RunResult atOnce = Tool({"call", spec, "echo", "[\"now\"]"});
  EXPECT_EQ(2, atOnce.status);
  // Started before there is a server at the path. The run above failed with 2 in the same
  // situation, so the difference comes from --wait alone.
  ChildOptions options = ToolOptions({"call", spec, "echo", "[\"later\"]", "--wait", "20"},
                                     mDirectory.Path());
  options.captureStdout = true;
  ChildProcess waiting(options);
  ServerProcess server(spec, mDirectory.Path());
  ASSERT_FALSE(server.Spec().empty());
  std::string line;
  EXPECT_TRUE(waiting.ReadStdoutLine(line, std::chrono::seconds(20)));
  EXPECT_EQ("\"later\"", line);
  EXPECT_EQ(0, waiting.Wait(std::chrono::seconds(20)));
}

TEST_F(OrvrpcCommandLine, WatchReconnectGoesOnAcrossAServerRestartAndSaysSo) {
  const std::string spec = "unix:" + mDirectory.Path() + "/watch.sock";
  // The first server pushes once a second, so that of the three pushes the
  // watch waits for, the last can only come from the second server: at 20 ms
  // a loaded machine let the first one send them all before it was stopped,
  // and the watch ended without a loss to report.
  std::unique_ptr<ServerProcess> server(
      new ServerProcess(spec, mDirectory.Path(), {"--push-interval", "1000"}));
  ASSERT_FALSE(server->Spec().empty());
  // The count of three covers the whole run and not one connection: the push read below is the
  // first, and the others may come from either side of the restart.
  ChildOptions options = ToolOptions(
      {"watch", spec, "--reconnect", "--count", "3", "--timeout", "30", "--no-check"},
      mDirectory.Path());
  options.captureStdout = true;
  options.captureStderr = true;
  ChildProcess watch(options);
  std::string line;
  // Reading one push makes sure the watch was connected to the first server. Without that, it
  // might meet only the second one and have no loss to report.
  ASSERT_TRUE(watch.ReadStdoutLine(line, std::chrono::seconds(20)));
  server.reset();  // SIGTERM: it drains (nothing in flight) and exits
  server.reset(new ServerProcess(spec, mDirectory.Path(), {"--push-interval", "20"}));
  ASSERT_FALSE(server->Spec().empty());
  EXPECT_EQ(0, watch.Wait(std::chrono::seconds(30)));
  // Collects what the child wrote to stderr up to its end; the two messages checked below could
  // otherwise still be unread in the pipe.
  watch.DrainUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_NE(std::string::npos, watch.Stderr().find("lost " + spec)) << watch.Stderr();
  EXPECT_NE(std::string::npos, watch.Stderr().find("regained " + spec)) << watch.Stderr();
}
