#include "Peers.h"

#if ORVCOMPARE_HAVE_GRPC
#include <unistd.h>

#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"

namespace orvcompare {
namespace {

class EchoService final : public Echo::Service {
  grpc::Status Call(grpc::ServerContext*, const Text* request, Text* reply) override {
    reply->set_text(request->text());
    return grpc::Status::OK;
  }
};

}  // namespace

bool HaveGrpc() {
  return true;
}

int ServeGrpc(const std::string& path) {
  ::unlink(path.c_str());
  EchoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server)
    return 1;
  server->Wait();
  return 0;
}

Result GrpcCalls(const std::string& path, int channels, double seconds) {
  std::vector<std::unique_ptr<Echo::Stub> > stubs;
  for (int i = 0; i < channels; ++i) {
    // A channel of its own each: separate arguments keep gRPC from sharing one.
    grpc::ChannelArguments arguments;
    arguments.SetInt("orvcompare.channel", i);
    stubs.push_back(Echo::NewStub(
        grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments)));
  }
  const std::string argument = EchoArgument();
  return RunCallers(channels, seconds, [&](int i) -> std::function<bool()> {
    Echo::Stub* stub = stubs[static_cast<std::size_t>(i)].get();
    auto request = std::make_shared<Text>();
    request->set_text(argument);
    auto reply = std::make_shared<Text>();
    return [stub, request, reply] {
      grpc::ClientContext context;
      return stub->Call(&context, *request, reply.get()).ok();
    };
  });
}

}  // namespace orvcompare

#else

namespace orvcompare {
bool HaveGrpc() {
  return false;
}
int ServeGrpc(const std::string&) {
  return 1;
}
Result GrpcCalls(const std::string&, int, double) {
  Result result;
  result.ok = false;
  return result;
}
}  // namespace orvcompare

#endif
