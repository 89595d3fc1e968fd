// orvrpc demo: `orvrpc serve` as a child process and this process as its
// client, through every message kind, with the traffic log on in both.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/make_shared.hpp>

#include "ClientSupport.h"
#include "Commands.h"
#include "Output.h"
#include "ClientFlow.h"
#include "Process.h"
#include "Signals.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvrpc {

const char kDemoUsage[] =
    "usage: orvrpc demo\n"
    "\n"
    "Starts `orvrpc serve` as a child process on a Unix socket in a new\n"
    "temporary directory, with the traffic log on in both processes, and runs\n"
    "a transcript through every message kind: an \"id\" request, the library's\n"
    "error answers, a streaming \"xid\" request, a notification, a push, a\n"
    "nested request cancelled through its initial request, and the server\n"
    "stopping under a pending request. Ends with `orvrpc log` of the client's\n"
    "traffic log, which stays in the temporary directory. Ctrl-C stops the\n"
    "server process and ends the demo (exit 130).\n";

namespace {

// The note in Await spells this out as "5 s"; change both together.
const std::chrono::seconds kAnswerWait(5);
// The initial request ID the nested request is tied to: as if this process
// were serving request 4242 of another client.
const std::int64_t kInitialRequestID = 4242;

// Runs the transcript over one connection. The steps share mAnswers and take whatever comes next
// from it without comparing request IDs, so a step must leave no answer behind or the following
// step would read it as its own. Pushes have their own box because they arrive at any time and
// would otherwise be taken for answers.
class DemoRun {
 public:
  explicit DemoRun(const std::string& spec)
      : mAnswers(std::make_shared<AnswerBox>()), mPushes(std::make_shared<AnswerBox>()) {
    // Registered before the connection is made, so that a push sent right after the connect
    // already finds its handler.
    orvmarshal::MessageRegistrar::Instance()->Register(
        "tick", boost::make_shared<PushForwarder>("tick", 1, mPushes));
    mConnection.reset(new Connection(spec, kClientName));
  }
  ~DemoRun() {
    // The connection is ended before the handler is removed, the reverse of the constructor's
    // order.
    mConnection.reset();
    orvmarshal::MessageRegistrar::Instance()->UnRegister("tick");
  }

  // Runs the steps in order and returns 0 when all of them succeed, or 1 at the first failure or
  // stop signal. The step that kills the server has to stay last, since the others need it alive.
  int Run(ChildProcess& server) {
    const std::pair<const char*, std::function<bool()> > steps[] = {
        {"An \"id\" request, answered once", [this] { return Request("add", "[2,3]", true); }},
        {"A method no handler serves: -10002, with the original request",
         [this] { return Request("nosuch", "[1]", false); }},
        {"A wrong number of parameters: -10003", [this] { return Request("add", "[1]", false); }},
        {"A handler that throws: -10000", [this] { return Request("fail", "[]", false); }},
        {"An \"xid\" request, answered three times, then ended by the server",
         [this] { return Stream(); }},
        {"A notification (no answer), then a request that shows the server took it",
         [this] { return Notification(); }},
        {"A push from the server", [this] { return Push(); }},
        {"A nested request cancelled through its initial request ID", [this] { return Nested(); }},
        {"The server process dies (SIGKILL) while a request is pending: -10001",
         [this, &server] { return ServerStops(server); }},
    };
    int number = 0;
    for (const auto& step : steps) {
      if (StopRequested())
        return 1;
      PrintLine("");
      PrintLine(std::to_string(++number) + ". " + step.first);
      if (!step.second())
        return 1;
    }
    return 0;
  }

 private:
  orvmarshal::RPCClient& Client() { return mConnection->Client(); }

  static orvcore::JSONValue Params(const char* text) { return ParseParams(text); }

  static void Show(const char* arrow, const std::string& text) {
    PrintLine(std::string("   ") + arrow + " " + text);
  }
  static void ShowAnswer(const Answer& answer) {
    if (answer.mKind == Answer::Kind_kError)
      Show("<-", "error " + std::to_string(answer.mCode) + ": " + WithoutNULs(Narrow(answer.mMessage)));
    else
      Show("<-", "result " + FormatJSON(answer.mValue, false));
  }

  // Waits for the next answer; false (with a note) when none comes, or at
  // once on a stop signal.
  bool Await(AnswerBox& box, Answer& answer, const char* what) {
    // Takes in slices of 50 ms, so Ctrl-C ends the wait soon instead of after the full time. On a
    // stop no note is printed, as RunDemo reports the interruption itself.
    const auto end = std::chrono::steady_clock::now() + kAnswerWait;
    while (!StopRequested() && std::chrono::steady_clock::now() < end) {
      if (box.Take(std::chrono::milliseconds(50), answer))
        return true;
    }
    if (!StopRequested())
      PrintProblem(std::string("demo: no ") + what + " within 5 s");
    return false;
  }

  // Sends one "id" request and shows its answer; false when the answer is
  // not of the kind expected.
  bool Request(const char* method, const char* params, bool expectResult) {
    orvcore::JSONValue message = MakeCallObject(method, Params(params));
    orvmarshal::ResponseCallbacks callbacks = PostingCallbacks(mAnswers);
    Client().SendRequest(message, callbacks.first, callbacks.second);
    Show("->", FormatJSON(message, false));
    Answer answer;
    if (!Await(*mAnswers, answer, "answer"))
      return false;
    ShowAnswer(answer);
    // An error answer is a success where one is expected: "nosuch" passes false and gets
    // Kind_kError, so false == false gives true. The error code is shown but not compared.
    return (answer.mKind == Answer::Kind_kResult) == expectResult;
  }

  bool Stream() {
    orvcore::JSONValue message = MakeCallObject("count", Params("[3]"));
    orvmarshal::ResponseCallbacksEx callbacks = PostingCallbacksEx(mAnswers);
    orvmarshal::RequestOptions options;
    std::shared_ptr<AnswerBox> answers = mAnswers;
    // Posts the end into the same box as the answers, so Stream reads it after them. The lambda
    // holds the box rather than this, and so does not depend on the DemoRun still existing.
    options.onEnd = [answers](std::int64_t id) {
      Answer end;
      end.mKind = Answer::Kind_kEnd;
      end.mRequestID = id;
      answers->Post(std::move(end));
    };
    std::int64_t xid =
        Client().SendRequestEx(message, callbacks.first, callbacks.second, 0, options);
    Show("->", FormatJSON(message, false));
    // The 3 matches the parameter of the count request; with another number there, this loop and
    // the wait for the end would no longer line up.
    for (int i = 0; i < 3; ++i) {
      Answer answer;
      if (!Await(*mAnswers, answer, "progress answer"))
        return false;
      ShowAnswer(answer);
    }
    Answer end;
    if (!Await(*mAnswers, end, "end of the stream"))
      return false;
    Show("<-", "end: the server ended the stream; request " + std::to_string(xid) +
                   " is no longer pending");
    // Two things must hold: the fourth item is the end marker, and CompleteRequestEx finds nothing
    // left to complete, which shows that the end already removed the request.
    return end.mKind == Answer::Kind_kEnd && !Client().CompleteRequestEx(xid);
  }

  bool Notification() {
    orvcore::JSONValue message = MakeCallObject("note", Params("[\"hello from the demo\"]"));
    Client().SendNotification(message);
    Show("->", FormatJSON(message, false));
    // A notification brings nothing to wait for, so a request on the same connection follows it.
    // The step succeeds when notes gives a result; its content is only shown.
    return Request("notes", "[]", true);
  }

  bool Push() {
    // The 300 ms is the --push-interval that RunDemo gives the server; change both together.
    Show("  ", "the server pushes tick to every session every 300 ms");
    Answer push;
    // Pushes collect from the moment of the connect, so one is often waiting here already and the
    // step then takes no time.
    if (!Await(*mPushes, push, "push"))
      return false;
    Show("<-", "push " + FormatJSON(push.mValue, false));
    return true;
  }

  // Shows that cancelling by the initial request ID reaches a request nested under it. The sleep
  // is cancelled long before it could answer, so nothing is awaited and mAnswers stays empty for
  // the next step.
  bool Nested() {
    orvcore::JSONValue message = MakeCallObject("sleep", Params("[60000]"));
    orvmarshal::ResponseCallbacks callbacks = PostingCallbacks(mAnswers);
    std::int64_t id =
        Client().SendRequest(message, callbacks.first, callbacks.second, kInitialRequestID);
    Show("->", FormatJSON(message, false) + "  (nested under initial request " +
                   std::to_string(kInitialRequestID) + ")");
    Show("  ", "GetInitialRequestID(" + std::to_string(id) + ") -> " +
                   std::to_string(orvmarshal::GetInitialRequestID(id)));
    // Passes the initial ID, not id: with true as the second argument, the requests tied to that
    // ID are cancelled.
    bool cancelled = Client().CancelRequest(kInitialRequestID, true);
    Show("  ", "CancelRequest(" + std::to_string(kInitialRequestID) + ", true) -> " +
                   (cancelled ? "true" : "false"));
    std::int64_t after = orvmarshal::GetInitialRequestID(id);
    Show("  ", "GetInitialRequestID(" + std::to_string(id) + ") -> " + std::to_string(after) +
                   ": no callback of request " + std::to_string(id) + " will run");
    // A return of 0 from GetInitialRequestID means that the request is no longer known. The value
    // printed before the cancel, expected to be 4242, is not checked.
    return cancelled && after == 0;
  }

  // Leaves a sleep pending, kills the server and expects the pending request to end with the
  // connection-terminated error. The echo answer must be taken from mAnswers first, which Request
  // does, so that the next item in the box belongs to the sleep.
  bool ServerStops(ChildProcess& server) {
    orvcore::JSONValue message = MakeCallObject("sleep", Params("[60000]"));
    orvmarshal::ResponseCallbacks callbacks = PostingCallbacks(mAnswers);
    Client().SendRequest(message, callbacks.first, callbacks.second);
    Show("->", FormatJSON(message, false));
    // The answer to a request sent after it means the server holds the sleep.
    if (!Request("echo", "[\"still there\"]", true))
      return false;
    // SIGKILL: on SIGTERM the server would drain, answering the sleep first.
    server.Kill();
    Show("  ", "SIGKILL to server process " + std::to_string(server.Pid()));
    Answer answer;
    if (!Await(*mAnswers, answer, "connection-terminated error"))
      return false;
    ShowAnswer(answer);
    // Collects the child's exit status for the transcript; the result of the step depends on the
    // error answer alone.
    int status = server.Wait(std::chrono::seconds(5));
    Show("  ", "server process exited with status " + std::to_string(status));
    return answer.mKind == Answer::Kind_kError &&
           answer.mCode == orvmarshal::ErrorCode_kConnectionTerminated;
  }

  std::shared_ptr<AnswerBox> mAnswers;  // answers to requests, in order of arrival
  std::shared_ptr<AnswerBox> mPushes;   // pushes
  std::unique_ptr<Connection> mConnection;
};

// Paths of the traffic logs in directory, sorted by name because directory_iterator gives no fixed
// order.
std::vector<std::string> LogFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // The 12 is the length of the prefix and must change with it. A shorter file name simply
    // compares unequal.
    if (name.compare(0, 12, "brennic.rpc.") == 0)
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Prepares the directory and the logging, starts the server, runs the transcript, stops the server
// and prints the client's log. The order matters: the environment and the debug database must be
// in place before the child starts, and the child must be stopped before any return that follows
// the transcript. Returns the transcript's status, the signal's status after a stop, or 1 when no
// client log is found.
int RunDemo(Arguments& arguments) {
  arguments.Positionals(0, 0);
  IgnoreBrokenPipe();
  InstallStopSignals();
  std::string directory = MakeTempDirectory("orvrpc-demo");
  std::string debugDatabase = directory + "/debug.db";
  // The temporary stream closes at the end of this statement, so the setting is in the file before
  // the child can read it.
  std::ofstream(debugDatabase) << "OrvMarshalRPCLogging=true\n";
  // This process logs too: its files land in the same directory.
  SetEnvironment("TMPDIR", directory);
  // Comes after TMPDIR is set and before the first Connection exists, as the log must be on before
  // any client is made.
  EnableTrafficLog();

  ChildOptions options;
  options.argv = {
      SelfExecutablePath(), "serve", "--listen",        "unix:" + directory + "/orvrpc.sock",
      "--interval",         "50",    "--push-interval", "300"};
  // The child learns of the logging through this database, while this process switched it on by
  // the call above.
  options.environment = {{"TMPDIR", directory}, {"ORVCORE_DEBUG_DB", debugDatabase}};
  options.captureStdout = true;
  ChildProcess server(options);
  std::string line;
  const std::string prefix = "listening on ";
  // The line on stdout is the sign that the server accepts connections, so connecting waits for
  // it. The spec is what follows the prefix: "listening on unix:/d/s.sock" loses its first 13
  // characters and leaves "unix:/d/s.sock".
  if (!server.ReadStdoutLine(line, std::chrono::seconds(5)) ||
      line.compare(0, prefix.size(), prefix) != 0)
    throw ConnectError("demo: the server process did not start listening");
  std::string spec = line.substr(prefix.size());

  PrintLine("orvrpc demo: server process " + std::to_string(server.Pid()) + " listening on " +
            spec);
  PrintLine("traffic log on in both processes (ORVCORE_DEBUG_DB=" + debugDatabase + ")");
  int status;
  {
    // The inner block ends the client's connection before the server is stopped and before the
    // client's log is read.
    DemoRun run(spec);
    status = run.Run(server);
  }
  // After a full run the server is already dead; this is for a run that failed or was interrupted
  // before the last step.
  server.Terminate();
  server.Wait(std::chrono::seconds(5));
  // Checked only now, so the message is true when printed. It also replaces the 1 that Run returns
  // on a stop with the signal's own status.
  if (StopRequested())
    return Interrupted("the server process was stopped");

  PrintLine("");
  PrintLine("traffic log files:");
  std::string clientLog;
  const std::string clientSuffix = "." + Narrow(kClientName) + ".log";
  for (const std::string& file : LogFiles(directory)) {
    PrintLine("  " + file);
    // The size check keeps the subtraction from wrapping around, which would make compare throw.
    // The suffix is ".orvrpc-client.log", 18 characters, and it sets the client's file apart from
    // the server's. If several files match, the last in sorted order is used.
    if (file.size() > clientSuffix.size() &&
        file.compare(file.size() - clientSuffix.size(), clientSuffix.size(), clientSuffix) == 0)
      clientLog = file;
  }
  if (clientLog.empty()) {
    PrintProblem("demo: the client wrote no traffic log in " + directory);
    return 1;
  }
  PrintLine("");
  PrintLine("orvrpc log " + clientLog + " --pretty");
  // The return value is not used: the exit status tells how the steps went, not whether the log
  // could be printed.
  PrintTrafficLog(clientLog, LogOutput_kTable);
  return status;
}

}  // namespace orvrpc
