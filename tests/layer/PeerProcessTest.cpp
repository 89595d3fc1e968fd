// Functions served over real sockets to callers in other processes: a Unix
// caller's uid and pid reach the function, a TLS caller's certificate subject
// too, and each access rule refuses the callers it does not name (another
// uid too, where the suite runs as root).
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/Access.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace std::chrono_literals;
using orvtransport::PeerInfo;
namespace access = orvmarshal::access;

const uid_t kNobody = 65534;

// What a caller writes for one call: the result's JSON text, or
// "error <code> <message>".
std::string Outcome(orvmarshal::RPCClient& client, const std::string& method) {
  try {
    const orvcore::JSONValue result = orvmarshal::Call(client, method, {}, 5s);
    if (method != orvmarshal::kMethodListName)
      return orvmarshal::ToText(result);
    std::string names;  // the method list as its names, the server's hello passed over
    for (const orvcore::JSONValue& item : *orvcore::AsArray(result)) {
      const std::string name = orvmarshal::GetAs<std::string>(item, "name");
      if (name != "orvmarshal.hello")
        names += (names.empty() ? "" : ",") + name;
    }
    return names;
  } catch (const orvmarshal::RPCError& error) {
    return "error " + std::to_string(error.Code()) + " " + error.Message();
  }
}

// CallerProcess — a caller in a process of its own, forked when made, before
// the test starts any thread, so that the child may run a transporter of
// its own. Run tells it the spec; it connects (as uid, when given), calls
// each method and writes one line per call, then ends. Owned by the test's
// thread. A child that cannot go on ends with a line saying why; alarm()
// ends one that hangs.
class CallerProcess {
 public:
  CallerProcess(std::optional<uid_t> uid, orvtransport::TlsSettings tls,
                std::vector<std::string> methods) {
    int spec[2], out[2];
    if (::pipe(spec) != 0 || ::pipe(out) != 0)
      return;
    mPid = ::fork();
    if (mPid == 0) {
      ::close(spec[1]);
      ::close(out[0]);
      ::alarm(20);
      Child(spec[0], out[1], uid, tls, methods);  // never returns
    }
    ::close(spec[0]);
    ::close(out[1]);
    mSpec = spec[1];
    mOut = out[0];
  }
  ~CallerProcess() {
    if (mSpec >= 0)
      ::close(mSpec);  // a child never told where to go ends
    if (mOut >= 0)
      ::close(mOut);
    if (mPid > 0)
      ::waitpid(mPid, nullptr, 0);
  }
  CallerProcess(const CallerProcess&) = delete;
  CallerProcess& operator=(const CallerProcess&) = delete;

  pid_t Pid() const { return mPid; }

  // The child's lines, once it has ended.
  std::vector<std::string> Run(const std::string& spec) {
    const std::string line = spec + "\n";
    if (mPid <= 0 || ::write(mSpec, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return {"the child did not start"};
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(mOut, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::waitpid(mPid, nullptr, 0);
    mPid = -1;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

 private:
  [[noreturn]] static void Child(int specPipe, int outPipe, std::optional<uid_t> uid,
                                 const orvtransport::TlsSettings& tls,
                                 const std::vector<std::string>& methods) {
    std::string out;
    std::string spec;
    char byte = 0;
    while (::read(specPipe, &byte, 1) == 1 && byte != '\n')
      spec += byte;
    if (byte != '\n')
      ::_exit(0);  // the parent gave up
    try {
      if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0))
        throw std::runtime_error("setuid failed");
      orvtransport::SocketSettings settings;
      settings.threads = 2;
      settings.tls = tls;
      boost::shared_ptr<orvtransport::SocketTransporter> transporter =
          orvtransport::SocketTransporter::Create(settings);
      {
        orvmarshal::RPCClient client(transporter->Connect(spec), std::string("caller"));
        for (const std::string& method : methods)
          out += Outcome(client, method) + "\n";
      }
      transporter->Shutdown();
    } catch (const std::exception& error) {
      out += std::string("failed: ") + error.what() + "\n";
    }
    const bool written = ::write(outPipe, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }

  pid_t mPid = -1;
  int mSpec = -1;  // the child reads the spec from it
  int mOut = -1;   // the child's lines
};

// The parent's server: "whoami" tells the caller's PeerInfo, the others
// answer "ok" to whom their rules admit.
void RegisterFunctions() {
  orvmarshal::RegisterFunction("whoami",
                               [](const PeerInfo& peer) { return orvmarshal::DescribePeer(peer); });
  orvmarshal::RegisterFunction("own", [] { return "ok"; }, access::SameUser());
  orvmarshal::RegisterFunction("nobody", [] { return "ok"; }, access::Uids({kNobody}));
  orvmarshal::RegisterFunction("client", [] { return "ok"; },
                               access::CertificateSubject("CN=client"));
  orvmarshal::MessageRegistrar::Instance()->Register(
      orvmarshal::kMethodListName, boost::make_shared<orvmarshal::MethodListHandler>());
}

TEST(PeerAcrossProcesses, FunctionsSeeEachCallerAndRulesRefuseTheOthers) {
  // Everything that forks or reads files comes before the first thread.
  TlsTestCertificates certificates;
  ASSERT_TRUE(certificates.Made());
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> calls = {"whoami", "own", "nobody", "client",
                                          orvmarshal::kMethodListName};
  CallerProcess unixOwn(std::nullopt, orvtransport::TlsSettings(), calls);
  std::optional<CallerProcess> unixNobody;
  if (root)
    unixNobody.emplace(kNobody, orvtransport::TlsSettings(), calls);
  CallerProcess tlsClient(std::nullopt, certificates.Client(), calls);
  CallerProcess tlsAlice(std::nullopt, certificates.End("alice"), calls);

  sockettest::ScratchDir dir;
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
  orvtransport::SocketSettings settings;
  settings.threads = 2;
  settings.tls = certificates.Server();
  settings.acceptOtherUsers = true;  // the rules decide
  boost::shared_ptr<orvtransport::SocketTransporter> transporter =
      orvtransport::SocketTransporter::Create(settings);
  const std::string unixSpec = "unix:" + dir.Path() + "/s.sock";
  orvmarshal::RPCServer unixServer(transporter->Listen(unixSpec), std::string("unix"));
  ASSERT_EQ(0, ::chmod((dir.Path() + "/s.sock").c_str(), 0777));
  orvtransport::ServerPtr tls = transporter->Listen("tls:127.0.0.1:0");
  orvmarshal::RPCServer tlsServer(tls, std::string("tls"));
  RegisterFunctions();

  const std::string denied = "error -32001 Access denied";
  const std::string self = "uid=" + std::to_string(::geteuid()) +
                           " gid=" + std::to_string(::getegid()) + " pid=";
  const pid_t ownPid = unixOwn.Pid();
  EXPECT_EQ((std::vector<std::string>{"\"" + self + std::to_string(ownPid) + "\"", "\"ok\"",
                                      denied, denied, "orvmarshal.methods,own,whoami"}),
            unixOwn.Run(unixSpec));
  if (unixNobody) {
    const pid_t pid = unixNobody->Pid();
    EXPECT_EQ((std::vector<std::string>{"\"uid=65534 gid=65534 pid=" + std::to_string(pid) + "\"",
                                        denied, "\"ok\"", denied,
                                        "nobody,orvmarshal.methods,whoami"}),
              unixNobody->Run(unixSpec));
  }
  const std::string tlsSpec = tls->GetSpec();
  for (auto* caller : {&tlsClient, &tlsAlice}) {
    const bool client = caller == &tlsClient;
    const std::string subject =
        client ? "CN=client" : "CN=alice\\\\,O=Example,L=Z\xc3\xbcrich+OU=Ops,O=Example";
    std::vector<std::string> lines = caller->Run(tlsSpec);
    ASSERT_EQ(5u, lines.size()) << (lines.empty() ? "" : lines[0]);
    // A TCP peer's address: its own port on 127.0.0.1.
    const std::string& who = lines[0];
    EXPECT_EQ(0u, who.rfind("\"address=127.0.0.1:", 0)) << who;
    EXPECT_NE(std::string::npos, who.find(" subject=" + subject + "\"")) << who;
    EXPECT_EQ((std::vector<std::string>{denied, denied, client ? "\"ok\"" : denied,
                                        client ? "client,orvmarshal.methods,whoami"
                                               : "orvmarshal.methods,whoami"}),
              std::vector<std::string>(lines.begin() + 1, lines.end()))
        << subject;
  }
  transporter->Shutdown();
  for (const char* name : {"whoami", "own", "nobody", "client", orvmarshal::kMethodListName})
    orvmarshal::MessageRegistrar::Instance()->UnRegister(name);
}

// A peer that speaks only the base protocol (no hello, its own framing code)
// gets plain error answers: the id, the code, the text and the request.
TEST(PeerAcrossProcesses, ABasePeerGetsPlainErrorAnswersForRefusedAndBadCalls) {
  sockettest::ScratchDir dir;
  boost::shared_ptr<orvtransport::SocketTransporter> transporter =
      orvtransport::SocketTransporter::Create(sockettest::Settings(2));
  const std::string spec = "unix:" + dir.Path() + "/s.sock";
  orvmarshal::RPCServer server(transporter->Listen(spec), std::string("server"));
  orvmarshal::RegisterFunction("closed", [] { return 1; }, access::Uids({::geteuid() + 1}));
  orvmarshal::RegisterFunction("twice", [](std::int64_t n) { return 2 * n; });
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"{\"id\":1,\"method\":\"closed\",\"params\":[]}",
       "{\"error\":{\"code\":-32001,\"message\":\"Access denied\",\"originalRequest\":"
       "\"{\\\"id\\\":1,\\\"method\\\":\\\"closed\\\",\\\"params\\\":[]}\"},\"id\":1}"},
      {"{\"id\":2,\"method\":\"twice\",\"params\":[\"x\"]}",
       "{\"error\":{\"code\":-32602,\"message\":\"twice: parameter 0: expected an integer, got "
       "a string\",\"originalRequest\":\"{\\\"id\\\":2,\\\"method\\\":\\\"twice\\\",\\\"params\\\":"
       "[\\\"x\\\"]}\"},\"id\":2}"},
      {"{\"id\":3,\"method\":\"twice\",\"params\":[21]}", "{\"id\":3,\"result\":42}"},
  };
  sockettest::RawPeer peer(spec);
  ASSERT_TRUE(peer.Connected());
  for (const Case& c : cases) {
    ASSERT_TRUE(peer.Write(sockettest::Frame(c.request)));
    std::string answer;
    ASSERT_TRUE(peer.ReadFrame(&answer)) << c.request;
    // Compared as JSON: the writer's member order is its own.
    EXPECT_EQ(orvmarshal::ToText(orvmarshal::ParseText(c.answer)),
              orvmarshal::ToText(orvmarshal::ParseText(answer.c_str())))
        << answer;
  }
  transporter->Shutdown();
  for (const char* name : {"closed", "twice"})
    orvmarshal::MessageRegistrar::Instance()->UnRegister(name);
}

}  // namespace
