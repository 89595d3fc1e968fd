// Child processes, temporary directories and the environment: the tool's one
// place of operating-system calls (the demo and the tests start `orvrpc serve`
// as a real second process).
//
// A ChildProcess owns its child: the destructor kills a child that still runs
// and reaps it, so no path leaves one behind. A child also gets SIGTERM when
// the thread that started it ends. Not thread-safe: one thread drives one
// ChildProcess.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orvrpc {

struct ChildOptions {
  std::vector<std::string> argv;                                  // argv[0]: the program's path
  std::vector<std::pair<std::string, std::string> > environment;  // set on top of ours
  bool captureStdout = false;
  bool captureStderr = false;
  std::string stdinPath;  // the child's stdin is read from this file; "": ours
};

class ChildProcess {
 public:
  // Raises std::runtime_error when the child cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  long Pid() const { return mPid; }
  // The next line of the child's stdout, without its "\n". False when the
  // stream ended or nothing came within timeout.
  bool ReadStdoutLine(std::string& line, std::chrono::milliseconds timeout);
  // Reads both captured streams until they close or the deadline passes;
  // false on the deadline.
  bool DrainUntil(std::chrono::steady_clock::time_point deadline);
  const std::string& Stdout() const { return mStdout; }
  const std::string& Stderr() const { return mStderr; }

  void Interrupt();  // SIGINT, as Ctrl-C sends
  void Terminate();  // SIGTERM
  void Kill();       // SIGKILL
  // The exit status, 128 + the signal for a child ended by one, -1 when it is
  // still running after timeout. Reaps the child.
  int Wait(std::chrono::milliseconds timeout);

 private:
  // Reads what is available from the open pipes, waiting at most timeout.
  void ReadSome(std::chrono::milliseconds timeout);

  long mPid;
  int mStatus;  // valid once mReaped
  bool mReaped;
  int mStdoutFd;  // -1 when not captured or closed
  int mStderrFd;
  std::string mStdout;  // captured bytes not yet handed out as lines
  std::string mStderr;
};

struct RunResult {
  int status;  // as ChildProcess::Wait; -1 when the child was killed at the deadline
  std::string out;
  std::string err;
};

// Runs a child with both streams captured until it ends; a child still
// running after timeout is killed.
RunResult RunToEnd(ChildOptions options, std::chrono::milliseconds timeout);

// The running executable's own path.
std::string SelfExecutablePath();
// A new directory only we may enter, under $TMPDIR (else /tmp).
std::string MakeTempDirectory(const std::string& prefix);
void SetEnvironment(const std::string& name, const std::string& value);
// A write to a closed socket fails with an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace orvrpc
