// The cost of dispatching one "id" request beside the bare JSON work it needs.
//
// BM_ParseAndDispatch: parse a ~150-byte request and DispatchRequest it to a
// handler that answers SendSimpleOK, on an empty session with the log off.
// BM_BareJson: parse the same request and serialise the answer object.
// BM_DispatchParsed: DispatchRequest alone, on the parsed request.
// Compare BM_ParseAndDispatch with BM_BareJson in one run.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "detail/DispatchMessage.h"
#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "support/OkHandler.h"

namespace {

// As the receive path hands it over: with the sender's terminating NUL.
const std::string& RequestText() {
  static const std::string text =
      std::string(
          R"({"id":123456789,"method":"bench.ok","params":["a string parameter",)"
          R"(12345,true,{"key":"value","list":[1,2,3]}],"context":"session-4711-padding-text"})") +
      std::string(1, '\0');
  return text;
}

void RegisterOnce() {
  static const bool registered = [] {
    orvmarshal::MessageRegistrar::Instance()->Register("bench.ok",
                                                       boost::make_shared<orvbench::OkHandler>(4));
    return true;
  }();
  (void)registered;
}

const std::u16string kName = u"bench";

void BM_ParseAndDispatch(benchmark::State& state) {
  RegisterOnce();
  const std::string& text = RequestText();
  for (auto _ : state) {
    // The receive path's copy of the received bytes, shared with the Responder.
    const auto shared = boost::make_shared<const std::string>(text);
    const orvcore::JSONValue message = orvcore::serialization::JSONParse(*shared);
    benchmark::DoNotOptimize(
        orvmarshal::detail::DispatchRequest(orvtransport::SessionPtr(), kName, 1, shared, message));
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParseAndDispatch);

void BM_BareJson(benchmark::State& state) {
  const std::string& text = RequestText();
  orvcore::JSONValue answer = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*answer, "id", boost::any(std::int64_t{123456789}));
  orvcore::serialization::AddToObject(*answer, "result", orvcore::MakeObject());
  for (auto _ : state) {
    const orvcore::JSONValue message = orvcore::serialization::JSONParse(text);
    benchmark::DoNotOptimize(message.get());
    const std::string out = orvcore::serialization::GetJSONUTF8String(*answer);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareJson);

void BM_DispatchParsed(benchmark::State& state) {
  RegisterOnce();
  const std::string& text = RequestText();
  const orvcore::JSONValue message = orvcore::serialization::JSONParse(text);
  const auto shared = boost::make_shared<const std::string>(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvmarshal::detail::DispatchRequest(orvtransport::SessionPtr(), kName, 1, shared, message));
  }
}
BENCHMARK(BM_DispatchParsed);

}  // namespace

BENCHMARK_MAIN();
