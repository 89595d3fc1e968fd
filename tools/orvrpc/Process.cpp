/*
 * Starts child processes with fork and exec, gathers their output through pipes and reaps them.
 * The constructor keeps the read ends; ReadSome moves bytes from them into mStdout and mStderr,
 * and ReadStdoutLine and DrainUntil loop over it until a steady-clock deadline. Wait polls for the
 * exit and sets mReaped, after which the signalling methods do nothing. RunToEnd chains these
 * steps: drain, wait, and kill when time runs out.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvrpc {
namespace {

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Setting fd to -1 makes a second call harmless and marks the stream as ended for the read loops.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Everything the child needs, built before fork: only async-signal-safe calls
// may run between fork and exec in a process with threads.
struct ExecImage {
  // argv and envp point into these strings, so the vector must not change once the pointers are
  // taken. Moving the struct keeps them valid; a copy would still point into the original.
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecImage BuildImage(const ChildOptions& options) {
  ExecImage image;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    bool replaced = false;
    for (const auto& item : options.environment) {
      // The "=" is part of the comparison, so an override of PATH drops "PATH=/bin" but keeps
      // "PATHEXT=x".
      if (text.compare(0, item.first.size() + 1, item.first + "=") == 0)
        replaced = true;
    }
    if (!replaced)
      env.push_back(text);
  }
  for (const auto& item : options.environment)
    env.push_back(item.first + "=" + item.second);
  image.strings = options.argv;
  image.strings.insert(image.strings.end(), env.begin(), env.end());
  // Arguments come first, then the environment: with 2 arguments, strings 0 and 1 go to argv and
  // string 2 starts envp.
  for (std::size_t i = 0; i < image.strings.size(); ++i) {
    char* text = &image.strings[i][0];
    (i < options.argv.size() ? image.argv : image.envp).push_back(text);
  }
  image.argv.push_back(nullptr);
  image.envp.push_back(nullptr);
  return image;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options)
    : mPid(-1), mStatus(0), mReaped(false), mStdoutFd(-1), mStderrFd(-1) {
  if (options.argv.empty())
    throw std::runtime_error("no program to start");
  ExecImage image = BuildImage(options);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the process starts; a stray copy of a
  // write end would hold back the end of the stream. The copies dup2 makes in the child lack the
  // flag, so they survive exec.
  if ((options.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    // Taken before the close calls, which may change errno.
    std::string error = ErrnoText("pipe");
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
    throw std::runtime_error(error);
  }
  int inFd = -1;
  if (!options.stdinPath.empty() &&
      (inFd = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    std::string error = ErrnoText(("open " + options.stdinPath).c_str());
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
    throw std::runtime_error(error);
  }
  // Read before the fork, so the child can notice a parent that died before prctl took effect:
  // getppid then gives another pid, and no death signal would come.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: end with the thread that started us, take the pipes, exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(127);
    if (outPipe[1] >= 0)
      ::dup2(outPipe[1], STDOUT_FILENO);
    if (errPipe[1] >= 0)
      ::dup2(errPipe[1], STDERR_FILENO);
    if (inFd >= 0)
      ::dup2(inFd, STDIN_FILENO);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
  }
  std::string forkError = pid < 0 ? ErrnoText("fork") : std::string();
  // The parent must drop its write ends, or read would not report the end of the stream after the
  // child exits.
  for (int fd : {outPipe[1], errPipe[1], inFd}) {
    if (fd >= 0)
      ::close(fd);
  }
  mStdoutFd = outPipe[0];
  mStderrFd = errPipe[0];
  // A constructor that throws gets no destructor call, so the read ends are closed here.
  if (pid < 0) {
    CloseFd(mStdoutFd);
    CloseFd(mStderrFd);
    throw std::runtime_error(forkError);
  }
  mPid = pid;
}

ChildProcess::~ChildProcess() {
  if (!mReaped) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
  CloseFd(mStdoutFd);
  CloseFd(mStderrFd);
}

void ChildProcess::ReadSome(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  nfds_t count = 0;
  // Only open pipes enter the arrays, so an index does not name a stream: once stdout is closed,
  // stderr sits at 0. owners lets the loop below set the right member to -1.
  for (auto pair : {std::make_pair(&mStdoutFd, &mStdout), std::make_pair(&mStderrFd, &mStderr)}) {
    if (*pair.first >= 0) {
      fds[count] = pollfd{*pair.first, POLLIN, 0};
      sinks[count] = pair.second;
      owners[count] = pair.first;
      ++count;
    }
  }
  if (count == 0) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
  // A timeout and an interrupted poll both just return; the callers test their deadline and come
  // back.
  if (ready <= 0)
    return;
  for (nfds_t i = 0; i < count; ++i) {
    // A hang-up can arrive without POLLIN, and it takes a read returning 0 to close the pipe.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
      continue;
    char buffer[4096];
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0)
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      CloseFd(*owners[i]);
  }
}

bool ChildProcess::ReadStdoutLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is searched before the deadline is tested, so a zero timeout still yields a
    // line that has already arrived. "a\nb" gives "a" and leaves "b".
    std::size_t end = mStdout.find('\n');
    if (end != std::string::npos) {
      line = mStdout.substr(0, end);
      mStdout.erase(0, end + 1);
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    // A last piece without "\n" is not returned as a line; it stays in mStdout, where Stdout()
    // shows it.
    if (mStdoutFd < 0 || now >= deadline)
      return false;
    // The cast rounds down: with 0.4 ms left it gives 0, and the loop would spin without the added
    // millisecond.
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
             std::chrono::milliseconds(1));
  }
}

// True means both pipes are closed, not that the child has exited. A grandchild that inherited a
// write end also keeps this waiting.
bool ChildProcess::DrainUntil(std::chrono::steady_clock::time_point deadline) {
  while (mStdoutFd >= 0 || mStderrFd >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
             std::chrono::milliseconds(1));
  }
  return true;
}

// Once the child is reaped its pid may belong to another process, hence the test here and in the
// two methods below.
void ChildProcess::Interrupt() {
  if (!mReaped)
    ::kill(static_cast<pid_t>(mPid), SIGINT);
}

void ChildProcess::Terminate() {
  if (!mReaped)
    ::kill(static_cast<pid_t>(mPid), SIGTERM);
}

void ChildProcess::Kill() {
  if (!mReaped)
    ::kill(static_cast<pid_t>(mPid), SIGKILL);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // WNOHANG and a short sleep stand in for a wait with a timeout. The deadline is tested after
  // waitpid, so a zero timeout still checks once.
  while (!mReaped) {
    int status = 0;
    pid_t done = ::waitpid(static_cast<pid_t>(mPid), &status, WNOHANG);
    if (done == static_cast<pid_t>(mPid) || (done < 0 && errno == ECHILD)) {
      mReaped = true;
      // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
      mStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return mStatus;
}

RunResult RunToEnd(ChildOptions options, std::chrono::milliseconds timeout) {
  options.captureStdout = true;
  options.captureStderr = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ChildProcess child(options);
  RunResult result{-1, std::string(), std::string()};
  // Draining comes before waiting, because a child that fills a pipe blocks until someone reads
  // it. Both steps share one deadline.
  if (child.DrainUntil(deadline)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    result.status = child.Wait(std::max(left, std::chrono::milliseconds(0)));
  }
  // Either step may have run out of time. What was read until then is still returned.
  if (result.status < 0) {
    child.Kill();
    child.Wait(std::chrono::seconds(10));
    result.status = -1;
  }
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

std::string SelfExecutablePath() {
  char buffer[4096];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0)
    throw std::runtime_error(ErrnoText("cannot find the running executable"));
  // readlink adds no terminating NUL, so the length sets the end.
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string MakeTempDirectory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // name.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error(ErrnoText(("cannot make a directory like " + pattern).c_str()));
  return pattern;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvrpc
