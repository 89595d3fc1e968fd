// Plumbing of the socket transport's tests: bounded waits, scratch folders,
// journals of what handlers saw, frames, settings, and a raw peer that speaks
// plain blocking sockets (for bytes the transport itself never sends).
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvtransport/SocketTransporter.h"

namespace sockettest {

using namespace orvtransport;
namespace fs = std::filesystem;

const std::chrono::seconds kPatience(10);  // bounds every wait; never reached when all is well

// ---- test plumbing ----

// A listening Unix socket bound at path, as a parent or an init system hands
// over (fd:); -1 on failure. type_flags: SOCK_CLOEXEC, or 0 for one a child
// inherits.
inline int ListenUnixSocket(const std::string& path, int typeFlags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | typeFlags, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls (bounded by kPatience) until pred holds. It sleeps between looks:
// a waiter that only yielded took a core's worth of time from the threads it
// waited for, on a loaded machine most of what they had.
inline bool WaitUntil(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until)
      return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls until pred holds, for a wait whose length grows with a random
// amount of work: gives up only once progress (a count that grows while the
// work goes on) has stood still for kPatience.
inline bool WaitWhileMoving(const std::function<bool()>& pred,
                            const std::function<long long()>& progress) {
  long long last = progress();
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    const long long now = progress();
    if (now != last) {
      last = now;
      until = std::chrono::steady_clock::now() + kPatience;
    } else if (std::chrono::steady_clock::now() > until) {
      return pred();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the test program (abort, naming what) unless Disarm is called within
// twice kPatience: a test of a deadlock fails in bounded time instead of
// hanging in the transporter's Shutdown. A guard that goes out of scope
// without Disarm (the test failed early) stays armed, so a hang in TearDown
// still ends.
class StuckGuard {
 public:
  explicit StuckGuard(const std::string& what) : mState(std::make_shared<State>()) {
    std::shared_ptr<State> state = mState;
    std::thread([state, what] {
      std::unique_lock<std::mutex> lock(state->mutex);  // guards disarmed
      if (!state->changed.wait_for(lock, kPatience * 2, [&] { return state->disarmed; })) {
        std::fprintf(stderr, "stuck: %s\n", what.c_str());
        std::abort();
      }
    }).detach();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mState->mutex);  // guards disarmed
    mState->disarmed = true;
    mState->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool disarmed = false;  // under mutex
  };
  std::shared_ptr<State> mState;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvsock.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr)
      mPath = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!mPath.empty())
      fs::remove_all(mPath, ec);
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// What handlers saw, in order, with bounded waits for it.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEntries
    mEntries.push_back(entry);
    mChanged.notify_all();  // under the lock: a waiter may destroy the journal once it returns
  }
  // True once at least count entries are in.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mEntries
    return mChanged.wait_for(lock, kPatience, [&] { return mEntries.size() >= count; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEntries
    return mEntries;
  }
  std::size_t Size() { return Entries().size(); }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mEntries;
};

// The server-side session of the one peer a test connects: Watch registers
// a start handler that keeps it, Take waits (bounded) for it and hands it
// over (null when none came). Shared by the test's thread and the server's.
class ServerSideSession {
 public:
  void Watch(const ServerPtr& server) {
    server->RegisterSessionStartHandler([this](const SessionPtr& session) {
      {
        std::lock_guard<std::mutex> lock(mMutex);  // guards mSession
        mSession = session;
      }
      mStarted.Add("started");
      return TransportError_kNone;
    });
  }
  SessionPtr Take() {
    SessionPtr taken;
    if (!mStarted.WaitFor(1))
      return taken;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSession
    taken.swap(mSession);
    return taken;
  }

 private:
  Journal mStarted;
  std::mutex mMutex;  // guards mSession
  SessionPtr mSession;
};

inline std::string Text(const BytesPtr& bytes) {
  return std::string(bytes->begin(), bytes->end());
}

// Handlers that note each call in a journal: the entry given, or the message.
inline SessionHandler Noting(Journal* journal, const std::string& entry) {
  return [journal, entry](const SessionPtr&) {
    journal->Add(entry);
    return TransportError_kNone;
  };
}

inline DataHandler NotingText(Journal* journal) {
  return [journal](const SessionPtr&, const BytesPtr& bytes) {
    journal->Add(Text(bytes));
    return TransportError_kNone;
  };
}

inline TransportError SendText(const SessionPtr& session, const std::string& text) {
  return session->Send(text.data(), text.size(), SendCompletion());
}

inline std::string Frame(const std::string& body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + body;
}

// A body of size bytes whose every byte depends on its place (and on seed),
// so a piece lost, doubled or moved shows in the bytes.
inline std::string Pattern(std::size_t size, int seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + (i * static_cast<std::size_t>(seed) + i / 4093) % 26);
  return body;
}

inline SocketSettings Settings(unsigned threads, std::size_t maxFrame = 64u << 20,
                        std::size_t queueLimit = 64u << 20) {
  SocketSettings settings;
  settings.threads = threads;
  settings.maxFrameSize = maxFrame;
  settings.sendQueueLimit = queueLimit;
  return settings;
}

// Asserts that a setup call raises TransportSetupError whose text holds both
// the expected words and the spec.
template <class Call>
void ExpectSetupError(const Call& call, const std::string& words, const std::string& spec) {
  try {
    call();
    ADD_FAILURE() << "no error for " << spec;
  } catch (const TransportSetupError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find(words), std::string::npos) << what;
    EXPECT_NE(what.find(spec), std::string::npos) << what;
  }
}

// ---- a raw peer: plain blocking sockets, for bytes our own transport never sends ----

// The length a frame's 4-byte little-endian header gives.
inline std::uint32_t FrameLength(const std::string& header) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i)
    n = n << 8 | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  return n;
}

// Reads one frame's body through peer.Read(size, &out) (exactly size bytes,
// false on failure): the header, then the body it announces.
template <class Peer>
bool ReadOneFrame(Peer& peer, std::string* body) {
  std::string header;
  return peer.Read(4, &header) && peer.Read(FrameLength(header), body);
}

// Connects the stream socket fd (AF_UNIX or AF_INET, as spec says) to
// "unix:PATH" or "tcp:127.0.0.1:PORT"; false when the connect failed.
inline bool Dial(int fd, const std::string& spec) {
  if (spec.rfind("unix:", 0) == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, spec.c_str() + 5, sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Writes all of bytes to the blocking stream socket fd; false on failure.
inline bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class RawPeer {
 public:
  // Connects to "unix:PATH" or "tcp:127.0.0.1:PORT".
  explicit RawPeer(const std::string& spec)
      : mFd(::socket(spec.rfind("unix:", 0) == 0 ? AF_UNIX : AF_INET, SOCK_STREAM, 0)) {
    if (!Dial(mFd, spec))
      Reset();
  }
  ~RawPeer() { Reset(); }
  bool Connected() const { return mFd >= 0; }
  int Fd() const { return mFd; }

  bool Write(const std::string& bytes) { return WriteAll(mFd, bytes); }
  // Reads exactly size bytes; false on end of stream, error or timeout.
  bool Read(std::size_t size, std::string* out) {
    out->assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      if (!Readable())
        return false;
      const ssize_t n = ::recv(mFd, &(*out)[done], size - done, 0);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool ReadFrame(std::string* body) { return ReadOneFrame(*this, body); }
  // True when the other side closes (end of stream or reset) within kPatience.
  bool SeesClose() {
    char byte;
    while (Readable()) {
      const ssize_t n = ::recv(mFd, &byte, 1, 0);
      if (n <= 0)
        return true;
    }
    return false;
  }
  void Reset() {
    if (mFd >= 0)
      ::close(mFd);
    mFd = -1;
  }

 private:
  bool Readable() {
    pollfd entry{mFd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) == 1;
  }
  int mFd = -1;
};

// A listening socket that never accepts, its queue full: a connect to it
// waits (Unix: until the queue has room; TCP: its SYN is dropped and
// retried) for as long as the connecting side lets it. family: AF_UNIX (the
// socket file in dir) or AF_INET (a port on the loopback address). Closing
// it (Close, or the destructor) refuses those that still wait. Owned by its
// test; one thread.
class FullListener {
 public:
  FullListener(int family, const std::string& dir) {
    mFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_UNIX) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, (dir + "/full.sock").c_str(), sizeof address.sun_path - 1);
      if (::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Reset();
        return;
      }
      mSpec = std::string("unix:") + address.sun_path;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Reset();
        return;
      }
      mSpec = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    if (::listen(mFd, 0) != 0) {
      Reset();
      return;
    }
    // Fills the queue: non-blocking connects until one would wait (Unix),
    // or a few that the queue (one place for a backlog of 0) cannot all
    // hold (TCP, whose connects seem to go on in the kernel).
    for (int n = 0; n < 64; ++n) {
      const int filler = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const bool queued = Dial(filler, mSpec) || errno == EINPROGRESS;
      mFillers.push_back(filler);
      if (!queued || (family == AF_INET && n >= 3))
        break;
    }
    if (family == AF_INET)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshakes settle
  }
  ~FullListener() { Close(); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool Made() const { return mFd >= 0; }
  const std::string& Spec() const { return mSpec; }
  void Close() { Reset(); }

 private:
  void Reset() {
    for (int fd : mFillers)
      ::close(fd);
    mFillers.clear();
    if (mFd >= 0)
      ::close(mFd);
    mFd = -1;
  }

  int mFd = -1;
  std::string mSpec;
  std::vector<int> mFillers;
};

}  // namespace sockettest
