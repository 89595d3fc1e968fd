// A request nested under an initial request, cancelled through it: the
// client watches a "job" stream and asks "step" under the job's ID; cancelling
// the job's ID with cancelNested reaches the nested call, whose future then
// raises CancelledError.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>

#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

int main() {
  using namespace std::chrono_literals;
  orvmarshal::RegisterFunction("job", [](orvmarshal::StreamWriter out) { out.Write("started"); });
  orvmarshal::RegisterFunction("step", [](std::int64_t n) {
    std::this_thread::sleep_for(100ms);  // long enough to be cancelled first
    return n + 1;
  });

  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("nested"), u"server");
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect("nested"), u"client");

  orvmarshal::StreamHandle job = orvmarshal::Stream(client, "job", {}, nullptr);
  std::future<orvcore::JSONValue> step =
      orvmarshal::CallAsync(client, "step", {1}, 5s, job.GetRequestID());
  client->CancelRequest(job.GetRequestID(), true);  // every request nested under the job
  try {
    step.get();
    return 1;
  } catch (const orvmarshal::CancelledError& error) {
    std::printf("%s\n", error.what());
  }
  return job.Cancel() ? 0 : 1;
}
