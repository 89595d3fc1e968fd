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

Result GrpcCalls(const std::string& path, int channels, double seconds,
                 const std::string& argument) {
  std::vector<std::unique_ptr<Echo::Stub> > stubs;
  for (int i = 0; i < channels; ++i) {
    // A channel of its own each: separate arguments keep gRPC from sharing one.
    grpc::ChannelArguments arguments;
    arguments.SetInt("orvcompare.channel", i);
    stubs.push_back(Echo::NewStub(
        grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments)));
  }
  return RunCallers(channels, seconds, [&](int i) -> std::function<bool()> {
    // The closure borrows the stub, so stubs must outlive each use of it. Request and reply are
    // reused from call to call, so one closure can run only one call at a time.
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

Result GrpcPipelined(const std::string& path, int inFlight, double seconds) {
  std::unique_ptr<Echo::Stub> stub =
      Echo::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  Text request;
  request.set_text(EchoArgument());
  // One slot per call in flight; its completion starts the next call in it.
  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Text> > reader;
    Text reply;
    grpc::Status status;
  };
  grpc::CompletionQueue queue;
  const auto start = [&](Slot* slot) {
    // A ClientContext serves a single call, so each start needs a new one. The slot's address is
    // the tag that Next later hands back.
    slot->context.reset(new grpc::ClientContext);
    slot->reader = stub->AsyncCall(slot->context.get(), request, &queue);
    slot->reader->Finish(&slot->reply, &slot->status, slot);
  };
  // Never resized after this: gRPC writes into reply and status through pointers to these elements
  // until the call completes.
  std::vector<Slot> slots(static_cast<std::size_t>(inFlight));
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (Slot& slot : slots)
    start(&slot);
  Result result;
  std::uint64_t done = 0;
  int outstanding = inFlight;
  void* tag = nullptr;
  bool ok = false;
  while (outstanding > 0 && queue.Next(&tag, &ok)) {
    Slot* slot = static_cast<Slot*>(tag);
    // ok speaks for the queue operation, status for the call itself. One failure stops further
    // starts, and the loop then drains what is still outstanding.
    if (!ok || !slot->status.ok())
      result.ok = false;
    else
      ++done;
    if (result.ok && Clock::now() < end)
      start(slot);
    else
      --outstanding;
  }
  // Taken after the drain, so calls finishing past the deadline count in both figures: 1000 calls
  // over 2.5 s give 400 per second.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // A completion queue must be shut down and emptied before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  result.rate = static_cast<double>(done) / elapsed;
  result.trips = done;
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
Result GrpcCalls(const std::string&, int, double, const std::string&) {
  Result result;
  result.ok = false;
  return result;
}
Result GrpcPipelined(const std::string&, int, double) {
  Result result;
  result.ok = false;
  return result;
}
}  // namespace orvcompare

#endif
