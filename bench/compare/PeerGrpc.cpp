#include "Peers.h"

#if ORVCOMPARE_HAVE_GRPC
#include <unistd.h>

#include <memory>
#include <thread>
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
  Result result;
  std::vector<Latencies> latencies(static_cast<std::size_t>(channels));
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(channels), 0);
  std::vector<std::unique_ptr<Echo::Stub> > stubs;
  for (int i = 0; i < channels; ++i) {
    // A channel of its own each: separate arguments keep gRPC from sharing one.
    grpc::ChannelArguments arguments;
    arguments.SetInt("orvcompare.channel", i);
    stubs.push_back(Echo::NewStub(
        grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments)));
  }
  bool ok = true;
  const std::string argument = EchoArgument();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < channels; ++i) {
    threads.emplace_back([&, i] {
      Text request;
      request.set_text(argument);
      Text reply;
      latencies[static_cast<std::size_t>(i)].Reserve(1u << 20);
      while (Clock::now() < end) {
        grpc::ClientContext context;
        const Clock::time_point sent = Clock::now();
        if (!stubs[static_cast<std::size_t>(i)]->Call(&context, request, &reply).ok()) {
          ok = false;
          return;
        }
        latencies[static_cast<std::size_t>(i)].Add(Clock::now() - sent);
        ++counts[static_cast<std::size_t>(i)];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Latencies all;
  std::uint64_t total = 0;
  for (int i = 0; i < channels; ++i) {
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
