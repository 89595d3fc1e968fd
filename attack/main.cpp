// orvattack: hostile peers against a server process of this library, measured
// from outside (behind `make attack`, not part of ctest). Each scenario forks
// the server first, before any thread, then plays the peers from this
// process and reads the server's memory from /proc.
//
//   orvattack isolation unix|tcp|tls   p99 of an idle client's calls, alone and
//                                      while 200 peers hold announced, stalled
//                                      and trickling frames
//   orvattack memory [MiB] [count] [limit MiB]
//                                      RSS of an RPCServer after each of count
//                                      messages of nested small arrays, one after
//                                      another, then 8 at once (peak), with its
//                                      receive budget at limit
//   orvattack idle tcp|tls [sessions]   the server's memory per idle session
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <openssl/ssl.h>

#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"

namespace {

using namespace orvtransport;
using Clock = std::chrono::steady_clock;

std::string gCertificates;  // folder of the test certificates, for tls
// Memory sets its limits here before calling ForkServer. The child works on the copy that fork
// gives it, so a change made after the fork would not reach the server.
SocketSettings gServerSettings;  // the server process's

// who is the file stem: "server" gives server.crt and server.key. Both sides verify against the
// same ca.crt.
TlsSettings Tls(const std::string& who) {
  TlsSettings tls;
  tls.certificateFile = gCertificates + "/" + who + ".crt";
  tls.privateKeyFile = gCertificates + "/" + who + ".key";
  tls.caFiles = {gCertificates + "/ca.crt"};
  return tls;
}

// Reads one field of /proc/<pid>/status. For "VmRSS:    5120 kB", atol starts after the colon,
// skips the blanks and stops at the unit, giving 5120. The result is -1 when the file cannot be
// read or has no such line.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind from position 0 matches only at the start of the line, and the colon keeps a field
    // from matching a longer name that begins the same way.
    if (line.rfind(field + ":", 0) == 0)
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Answers true without looking at the parameter, so the handler adds no work or storage of its own
// to what the server spends on receiving and parsing.
class SinkHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder, const orvcore::JSONArray&) const override {
    responder.SendGeneralResult(orvcore::MakeBool(true));
    return true;
  }
  // Matches NestedMessage, whose params hold one outer array.
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
};

// The server process: a transport echo (rpc false) or an RPCServer with
// "sink" (rpc true) on spec; writes its bound spec to the pipe, then serves
// until killed.
pid_t ForkServer(const std::string& spec, bool rpc, std::string* bound) {
  // Brings the bound spec back from the child: with port 0 the real port is known only after the
  // child has bound it.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    std::exit(1);
  // The child gets only the calling thread, and a mutex held by another thread would stay locked
  // in it. The scenarios therefore create their client transporter after this call.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    SocketSettings settings = gServerSettings;
    if (spec.rfind("tls:", 0) == 0)
      settings.tls = Tls("server");
    auto transporter = SocketTransporter::Create(settings);
    ServerPtr server = transporter->Listen(spec);
    std::unique_ptr<orvmarshal::RPCServer> rpcServer;
    if (rpc) {
      orvmarshal::MessageRegistrar::Instance()->Register("sink", boost::make_shared<SinkHandler>());
      rpcServer.reset(new orvmarshal::RPCServer(server, u"attack"));
    } else {
      server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
        return session->Send(bytes->data(), bytes->size(), SendCompletion());
      });
    }
    // Sent only once the handler or RPCServer is in place, so the parent, which blocks in read
    // until then, cannot connect to a server that is not yet able to answer.
    const std::string text = server->GetSpec() + "\n";
    if (::write(pipeFds[1], text.data(), text.size()) < 0)
      std::_Exit(1);
    // pause returns after a handled signal, hence the loop. The child must not leave this branch,
    // or it would go on to run the scenario as a second client.
    for (;;)
      ::pause();
  }
  ::close(pipeFds[1]);
  char buffer[256];
  // If the child dies before writing, the last write end closes and read returns 0. That works
  // only because the parent has closed its own write end first.
  const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
  ::close(pipeFds[0]);
  if (got <= 1)
    std::exit(1);
  bound->assign(buffer, static_cast<std::size_t>(got - 1));
  return pid;
}

// A call and its answer on a transport session, with the time it took.
class Caller {
 public:
  // The handler holds a plain this, so a Caller must stay at its address while answers can still
  // arrive. Where scenarios keep many, they hold them by unique_ptr, so a growing vector moves
  // only the pointers.
  explicit Caller(const SessionPtr& session) : mSession(session) {
    mSession->RegisterDataHandler([this](const SessionPtr&, const BytesPtr&) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mAnswered
      ++mAnswered;
      mChanged.notify_all();
      return TransportError_kNone;
    });
  }
  // Sends one message and blocks until one more answer has been counted; the content of the answer
  // is not checked. The clock starts before the send, so the time includes it. Use it from one
  // thread at a time per Caller.
  double CallMs(const std::string& text) {
    const auto began = Clock::now();
    std::unique_lock<std::mutex> lock(mMutex);  // guards mAnswered
    // Fixed before the send. Read afterwards, mAnswered could already include a fast answer, and
    // the wait would be for one that never comes.
    const long want = mAnswered + 1;
    mSession->Send(text.data(), text.size(), SendCompletion());
    // The predicate covers spurious wakeups. A call without an answer for 60 s is reported as
    // 60000 ms, so it enters the samples as a very slow call instead of ending the run.
    if (!mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mAnswered >= want; }))
      return 60000;
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }

 private:
  SessionPtr mSession;
  std::mutex mMutex;
  std::condition_variable mChanged;
  long mAnswered = 0;
};

// Sorts its own copy, so the caller's order is kept. For 2000 samples the index is 2000 * 99 / 100
// = 1980, which leaves 19 samples above the result. samples must not be empty.
double P99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

// A hostile peer: a raw socket, with TLS through OpenSSL for tls:.
class Peer {
 public:
  // Connects at once, and for TLS also completes the handshake; a null context means a plain
  // socket. A failure is only remembered in mOk, which makes each later Write return false.
  Peer(const std::string& spec, SSL_CTX* context) {
    const bool unix = spec.rfind("unix:", 0) == 0;
    mFd = ::socket(unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Copying starts at 5, after "unix:", and leaves at least the last byte of the zeroed
      // sun_path as terminator.
      spec.copy(address.sun_path, sizeof address.sun_path - 1, 5);
      mOk = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      mOk = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (mOk && context != nullptr) {
      mSsl = SSL_new(context);
      SSL_set_fd(mSsl, mFd);
      mOk = SSL_connect(mSsl) == 1;
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the close
  // below is needed in both cases.
  ~Peer() {
    if (mSsl != nullptr)
      SSL_free(mSsl);
    ::close(mFd);
  }
  // True means that some bytes were taken, not necessarily all. The socket is blocking, so a large
  // write waits while the server does not drain it. MSG_NOSIGNAL turns a connection closed by the
  // server into an error return instead of a SIGPIPE that would end this process.
  bool Write(const std::string& bytes) {
    if (!mOk)
      return false;
    if (mSsl != nullptr)
      return SSL_write(mSsl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
  }

 private:
  int mFd = -1;
  SSL* mSsl = nullptr;
  bool mOk = false;
};

// The frame length as four bytes, lowest first: 64 MiB is 0x04000000 and becomes 00 00 00 04.
std::string Header(std::uint32_t length) {
  std::string header;
  for (int shift = 0; shift < 32; shift += 8)
    header.push_back(static_cast<char>((length >> shift) & 0xff));
  return header;
}

int Isolation(const std::string& family) {
  // The process id keeps the socket paths of parallel runs apart; port 0 lets the kernel choose a
  // free port.
  const std::string listen = family == "unix" ? "unix:/tmp/orvattack." + std::to_string(::getpid())
                             : family == "tcp" ? "tcp:127.0.0.1:0"
                                               : "tls:127.0.0.1:0";
  std::string spec;
  const pid_t server = ForkServer(listen, false, &spec);
  SocketSettings settings;
  SSL_CTX* context = nullptr;
  if (family == "tls") {
    settings.tls = Tls("client");
    // Used by the raw peers only; the measured client gets the same certificate through
    // settings.tls.
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(context, settings.tls.certificateFile.c_str());
    SSL_CTX_use_PrivateKey_file(context, settings.tls.privateKeyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(context, settings.tls.caFiles[0].c_str(), nullptr);
  }
  auto client = SocketTransporter::Create(settings);
  Caller caller(client->Connect(spec));
  const std::string call(200, 'c');
  const int calls = 2000;
  // The baseline has to be complete before the first peer connects, as both series are compared
  // with each other.
  std::vector<double> idle;
  for (int i = 0; i < calls; ++i)
    idle.push_back(caller.CallMs(call));
  // 80 announce 64 MiB frames, 100 send 1 MiB of one and stall, 20 trickle.
  std::vector<std::unique_ptr<Peer> > peers;
  // By index: 0 to 79 send the header only, 80 to 179 add 1 MiB of body, and 180 to 199 send the
  // header now and single bytes during the measurement. No peer completes its frame.
  for (int i = 0; i < 200; ++i) {
    peers.emplace_back(new Peer(spec, context));
    peers.back()->Write(Header(64u << 20) + (i >= 80 && i < 180 ? std::string(1u << 20, 'p') : ""));
  }
  std::vector<double> attacked;
  for (int i = 0; i < calls; ++i) {
    attacked.push_back(caller.CallMs(call));
    // True for i = 0, 200, ... 1800, so each trickling peer sends 10 bytes of its 64 MiB and its
    // frame stays open to the end.
    if (i % 200 == 0) {
      for (std::size_t t = 180; t < peers.size(); ++t)
        peers[t]->Write("t");
    }
  }
  const double idle99 = P99(idle);
  const double attacked99 = P99(attacked);
  std::printf("isolation %s: p99 idle %.3f ms, under 200 hostile peers %.3f ms (goal <= %.3f ms): %s\n",
              family.c_str(), idle99, attacked99, 2 * idle99 + 5,
              attacked99 <= 2 * idle99 + 5 ? "met" : "NOT met");
  // Read while the peers are still connected; after peers.clear() their frames would no longer
  // count.
  std::printf("  server RSS with them: %ld KB\n", StatusKb(server, "VmRSS"));
  peers.clear();
  client->Shutdown();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (context != nullptr)
    SSL_CTX_free(context);
  return attacked99 <= 2 * idle99 + 5 ? 0 : 1;
}

// {"id":N,"method":"sink","params":[[[0],[0],...]]}: nested small arrays,
// the content that takes the most memory per byte to parse.
std::string NestedMessage(std::size_t bytes, int id) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":\"sink\",\"params\":[[";
  // The loop overshoots bytes by at most 3 and the ending adds 3 more, so the spare 64 avoid a
  // regrowth.
  text.reserve(bytes + 64);
  while (text.size() < bytes)
    text += "[0],";
  // Replaces the last comma: "[[[0],[0]," becomes "[[[0],[0]]", and "]}" then closes params and
  // the object. bytes must exceed the length of the opening text, so that there is a comma to
  // replace.
  text.back() = ']';
  text += "]}";
  // The terminating NUL is sent as part of the message.
  text.push_back('\0');
  return text;
}

int Memory(std::size_t mib, int count, std::size_t limitMib) {
  // The message is a few bytes longer than mib MiB, so the frame limit is one MiB more and at
  // least 8: 4 gives 8, 10 gives 11. Both limits must be set before ForkServer copies them.
  gServerSettings.maxFrameSize = std::max<std::size_t>(mib + 1, 8) << 20;
  gServerSettings.receiveMemoryLimit = limitMib << 20;
  std::printf("memory: server receiveMemoryLimit %zu MiB, maxFrameSize %zu MiB\n", limitMib,
              gServerSettings.maxFrameSize >> 20);
  const std::string listen = "unix:/tmp/orvattack." + std::to_string(::getpid());
  std::string spec;
  const pid_t server = ForkServer(listen, true, &spec);
  SocketSettings settings;
  settings.threads = 2;
  auto client = SocketTransporter::Create(settings);
  // One text with id 1 serves all calls, since Caller counts answers and does not match ids.
  const std::string message = NestedMessage(mib << 20, 1);
  long first = 0;
  {
    Caller caller(client->Connect(spec));
    for (int i = 1; i <= count; ++i) {
      caller.CallMs(message);
      const long rss = StatusKb(server, "VmRSS");
      if (i == 1)
        first = rss;
      std::printf("memory: after message %d of %zu MiB: RSS %ld MB\n", i, mib, rss / 1024);
    }
  }
  const long last = StatusKb(server, "VmRSS");
  std::printf("memory: RSS after the last / after the first: %.2f (goal <= 1.5)\n",
              static_cast<double>(last) / static_cast<double>(first));
  // 8 peers at once.
  std::vector<std::unique_ptr<Caller> > callers;
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back(new Caller(client->Connect(spec)));
  std::vector<std::thread> threads;
  // CallMs blocks, so each peer needs its own thread. caller refers to the element in callers,
  // which outlives the loop step; callers must stay unchanged until the joins.
  for (auto& caller : callers)
    threads.emplace_back([&] { caller->CallMs(message); });
  for (auto& thread : threads)
    thread.join();
  // VmHWM is the kernel's peak since the process began, so it catches a maximum between two
  // samples, but it also covers the single messages before.
  std::printf("memory: 8 peers x %zu MiB at once: peak RSS %ld MB, after %ld MB\n", mib,
              StatusKb(server, "VmHWM") / 1024, StatusKb(server, "VmRSS") / 1024);
  callers.clear();
  client->Shutdown();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // Only the growth decides the exit status: with 40000 KB after the first message, up to 60000 KB
  // after the last passes. The peak is just printed.
  return static_cast<double>(last) <= 1.5 * static_cast<double>(first) ? 0 : 1;
}

int Idle(const std::string& family, int count) {
  std::string spec;
  const pid_t server = ForkServer(family == "tls" ? "tls:127.0.0.1:0" : "tcp:127.0.0.1:0", false, &spec);
  SocketSettings settings;
  if (family == "tls")
    settings.tls = Tls("client");
  auto client = SocketTransporter::Create(settings);
  std::vector<std::unique_ptr<Caller> > callers;
  callers.emplace_back(new Caller(client->Connect(spec)));
  // One session with a finished call comes before the first reading, so that one-time allocations
  // are not charged to the idle sessions.
  callers.back()->CallMs("warm");
  const long before = StatusKb(server, "VmRSS");
  for (int i = 0; i < count; ++i) {
    callers.emplace_back(new Caller(client->Connect(spec)));
    // The answered call shows that the server has fully set up the session, with TLS its handshake
    // too. The session then stays open in callers until after the second reading.
    callers.back()->CallMs("idle");
  }
  const long after = StatusKb(server, "VmRSS");
  std::printf("idle %s: %d sessions, server RSS +%ld KB: %.2f KB per idle session\n",
              family.c_str(), count, after - before,
              static_cast<double>(after - before) / count);
  callers.clear();
  client->Shutdown();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* certificates = std::getenv("ORVATTACK_CERTIFICATES");
  // The check is needed because a std::string must not be built from a null pointer. Only the tls
  // scenarios use the folder.
  gCertificates = certificates != nullptr ? certificates : "";
  if (args.size() >= 2 && args[0] == "isolation")
    return Isolation(args[1]);
  if (!args.empty() && args[0] == "memory")
    return Memory(args.size() > 1 ? std::stoul(args[1]) : 4, args.size() > 2 ? std::stoi(args[2]) : 10,
                  args.size() > 3 ? std::stoul(args[3]) : 64);
  if (args.size() >= 2 && args[0] == "idle")
    return Idle(args[1], args.size() > 2 ? std::stoi(args[2]) : 1000);
  std::fprintf(stderr,
               "usage: orvattack isolation unix|tcp|tls | memory [MiB] [count] [limit MiB] | idle tcp|tls [n]\n"
               "(tls: ORVATTACK_CERTIFICATES names a folder made by make-test-certificates.sh)\n");
  // Differs from 1, which the scenarios return for a missed goal.
  return 2;
}
