// A program of another project using the installed library: one "add" request
// over the loopback transport, and the compile-time version against the
// run-time one. Prints "consumer: 2+3=5, orvmarshal X.Y.Z" and exits 0.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <boost/make_shared.hpp>

#include "orvcore/orvcore.h"
#include "orvmarshal/orvmarshal.h"
#include "orvtransport/orvtransport.h"

namespace {

class AddHandler : public orvmarshal::MessageHandlerBase {
 public:
  // Both casts demand exactly std::int64_t, which is what MakeInt(2) and MakeInt(3) are read back
  // as; boost::any_cast throws bad_any_cast for another held type.
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    responder.SendGeneralResult(orvcore::MakeInt(boost::any_cast<std::int64_t>(*params[0]) +
                                                 boost::any_cast<std::int64_t>(*params[1])));
    return true;
  }
  // HandleRequest reads params[0] and params[1] without looking at the size, so this number has to
  // stay in step with it.
  std::uint32_t GetParameterCount() const override { return 2; }
  bool IsNotification() const override { return false; }
};

}  // namespace

int main() {
  // Compares the characters, not the pointers; a mismatch ends the program with 1 before anything
  // is registered or sent.
  if (std::strcmp(ORVMARSHAL_VERSION_STRING, orvmarshal::GetVersionString()) != 0) {
    std::printf("consumer: compiled against %s, running with %s\n", ORVMARSHAL_VERSION_STRING,
                orvmarshal::GetVersionString());
    return 1;
  }
  // Registered under the name the message carries as "method", and before the request goes out, so
  // the server can find it.
  orvmarshal::MessageRegistrar::Instance()->Register("add", boost::make_shared<AddHandler>());
  auto transporter = orvtransport::LoopbackTransporter::Create();
  orvmarshal::RPCServer server(transporter->Listen("consumer"), u"consumer-server");
  orvmarshal::RPCClient client(transporter->Connect("consumer"), u"consumer-client");

  std::mutex mutex;  // guards sum and done
  std::condition_variable changed;
  std::int64_t sum = 0;
  bool done = false;
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(orvcore::MakeInt(2));
  orvcore::AsArray(params)->push_back(orvcore::MakeInt(3));
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("add"));
  orvcore::serialization::AddToObject(*message, "params", params);
  // Exactly one number comes back through sum: the result, or the error code in its place. An
  // error therefore ends the wait at once too, and its code appears in the "got" line.
  client.SendRequest(
      message,
      [&](const orvcore::JSONValue& result, std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        sum = boost::any_cast<std::int64_t>(*result);
        done = true;
        changed.notify_all();
      },
      [&](std::int32_t code, const std::u16string&, std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        sum = code;
        done = true;
        changed.notify_all();
      });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is tested before the first sleep, so an answer that came before the lock was
  // taken is not missed. wait_for returns with the lock held, which also covers reading sum here
  // and below.
  if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; }) || sum != 5) {
    std::printf("consumer: no answer 5 (got %lld)\n", static_cast<long long>(sum));
    return 1;
  }
  // The cast fits %lld, since std::int64_t may be long rather than long long.
  std::printf("consumer: 2+3=%lld, orvmarshal %s\n", static_cast<long long>(sum),
              orvmarshal::GetVersionString());
  return 0;
}
