#include "Peers.h"

#if ORVCOMPARE_HAVE_JSONRPC
#include <unistd.h>

#include <memory>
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
  // Parameters are bound by position, so request is an array: for ["abc"], request[0] is "abc".
  void Echo(const Json::Value& request, Json::Value& response) { response = request[0]; }
};

}  // namespace

bool HaveJsonRpc() {
  return true;
}

// Returns only when listening fails; otherwise this thread sleeps in pause while the connector's
// threads answer.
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
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string argument = EchoArgument();
  return RunCallers(connections, seconds, [&](int) -> std::function<bool()> {
    auto connector = std::make_shared<jsonrpc::HttpClient>(url);
    auto client = std::make_shared<jsonrpc::Client>(*connector);
    auto params = std::make_shared<Json::Value>();
    params->append(argument);
    // The client keeps only a reference to the connector, so the closure holds both to keep the
    // connector alive.
    return [connector, client, params] {
      try {
        client->CallMethod("echo", *params);
        return true;
      } catch (const std::exception&) {
        // The library reports transport and protocol errors by throwing; here they become a failed
        // call.
        return false;
      }
    };
  });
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
