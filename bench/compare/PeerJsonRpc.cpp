#include "Peers.h"

#if ORVCOMPARE_HAVE_JSONRPC
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include <jsonrpccpp/client.h>
#include <jsonrpccpp/client/connectors/httpclient.h>
#include <jsonrpccpp/server.h>
#include <jsonrpccpp/server/connectors/httpserver.h>

namespace orvcompare {
namespace {

class EchoServer : public jsonrpc::AbstractServer<EchoServer> {
 public:
  explicit EchoServer(jsonrpc::HttpServer& connector)
      : jsonrpc::AbstractServer<EchoServer>(connector) {
    bindAndAddMethod(jsonrpc::Procedure("echo", jsonrpc::PARAMS_BY_POSITION, jsonrpc::JSON_STRING,
                                        "text", jsonrpc::JSON_STRING, NULL),
                     &EchoServer::Echo);
  }
  void Echo(const Json::Value& request, Json::Value& response) { response = request[0]; }
};

}  // namespace

bool HaveJsonRpc() {
  return true;
}

int ServeJsonRpc(int port) {
  // Its thread pool as large as the most connections measured.
  jsonrpc::HttpServer connector(port, "", "", 8);
  EchoServer server(connector);
  if (!server.StartListening())
    return 1;
  for (;;)
    ::pause();
}

Result JsonRpcCalls(int port, int connections, double seconds) {
  Result result;
  std::vector<Latencies> latencies(static_cast<std::size_t>(connections));
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(connections), 0);
  bool ok = true;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string argument = EchoArgument();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      jsonrpc::HttpClient connector(url);
      jsonrpc::Client client(connector);
      Json::Value params;
      params.append(argument);
      latencies[static_cast<std::size_t>(i)].Reserve(1u << 20);
      try {
        while (Clock::now() < end) {
          const Clock::time_point sent = Clock::now();
          client.CallMethod("echo", params);
          latencies[static_cast<std::size_t>(i)].Add(Clock::now() - sent);
          ++counts[static_cast<std::size_t>(i)];
        }
      } catch (const std::exception&) {
        ok = false;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Latencies all;
  std::uint64_t total = 0;
  for (int i = 0; i < connections; ++i) {
    all.Merge(latencies[static_cast<std::size_t>(i)]);
    total += counts[static_cast<std::size_t>(i)];
  }
  all.Fill(&result);
  result.rate = static_cast<double>(total) / elapsed;
  result.ok = ok;
  return result;
}

}  // namespace orvcompare

#else

namespace orvcompare {
bool HaveJsonRpc() {
  return false;
}
int ServeJsonRpc(int) {
  return 1;
}
Result JsonRpcCalls(int, int, double) {
  Result result;
  result.ok = false;
  return result;
}
}  // namespace orvcompare

#endif
