// A server and a client in two processes over a Unix socket. Run without
// arguments it serves "add" and "count", then runs itself as the client
// ("two_processes client unix:PATH") and exits with the client's status.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "orvcore/FileSupport.h"
#include "orvcore/Threads.h"
#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

using namespace std::chrono_literals;

int RunClient(const std::string& spec) {
  auto transporter = orvtransport::SocketTransporter::Create();
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(spec), u"client");
  std::printf("add -> %lld\n",
              static_cast<long long>(orvmarshal::Call<std::int64_t>(client, "add", {2, 3}, 5s)));
  std::printf("upper -> %s\n",
              orvmarshal::Call<std::string>(client, "upper", {"shout"}, 5s).c_str());
  client.reset();
  transporter->Shutdown();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "client")
    return RunClient(argv[2]);

  orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  orvmarshal::RegisterFunction("upper", [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  });
  const std::string spec = "unix:" + orvcore::filesupport::Dir::TempDir().Path() +
                           "/orvmarshal-example-" +
                           std::to_string(orvcore::threads::GetCurrentProcessID()) + ".sock";
  auto transporter = orvtransport::SocketTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen(spec), u"server");
  // The server keeps serving on its transport threads while the client runs.
  const int status = std::system(("'" + std::string(argv[0]) + "' client " + spec).c_str());
  transporter->Shutdown();
  std::printf("client exited with %d\n", status);
  return status == 0 ? 0 : 1;
}
