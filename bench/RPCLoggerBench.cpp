// Cost of one message record: log off and trace off (the path every message
// takes in production), trace on into a sink that drops the text, and log on
// into a file in a temporary directory. The log can only be switched on once
// per process, so the log-off cases are registered first.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "detail/RPCLogger.h"
#include "orvcore/Config.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/FileSupport.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "orvtransport/Transport.h"

namespace {

using namespace orvmarshal::detail;

// Gives the records a session to name without any transport behind it: the id and spec are
// constants, handlers are dropped, and Send() reports success without calling its completion.
class NullSession : public orvtransport::Session {
 public:
  orvtransport::RegistrationId RegisterCloseHandler(const orvtransport::SessionHandler&) override {
    return 0;
  }
  orvtransport::RegistrationId RegisterDataHandler(const orvtransport::DataHandler&) override {
    return 0;
  }
  void UnregisterHandler(const orvtransport::RegistrationId*) override {}
  std::uint64_t GetID() const override { return 42; }
  orvtransport::TransportError Send(const void*, std::size_t,
                                    const orvtransport::SendCompletion&) override {
    return orvtransport::TransportError_kNone;
  }
  void Disconnect() override {}
  bool IsDisconnected() const override { return false; }
  orvtransport::TransporterPtr GetTransporter() const override {
    return orvtransport::TransporterPtr();
  }
  std::string GetSpec() const override { return "bench:peer"; }
};

// Built once, outside the timed loop, so its construction is not part of a record's cost.
const orvcore::Utf8String kText = R"({"id":12345,"method":"add","params":[1,2]})";

// The common loop of the three record benchmarks; they differ only in the log and trace state they
// set up before it. Session and name are made before timing starts. The id passed grows with each
// record, starting at 2, while the text stays the same.
void RecordLoop(benchmark::State& state) {
  const orvtransport::SessionPtr session = boost::make_shared<NullSession>();
  const std::u16string name = u"bench";
  std::int64_t id = 1;
  for (auto _ : state) {
    LogRequest(name, 0x7f00deadbeef, session, ++id, kText);
  }
  state.SetItemsProcessed(state.iterations());
}

// Baseline: the one orvcore call that every record makes.
void BM_TraceChangeCountAlone(benchmark::State& state) {
  for (auto _ : state) {
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(orvcore::debug::TraceChangeCount());
  }
}
BENCHMARK(BM_TraceChangeCountAlone);

void BM_MessageRecord_LogOffTraceOff(benchmark::State& state) {
  // With the log on, the loop would time the file path under a log-off name, so the run is
  // reported as an error instead.
  if (LoggingEnabled()) {
    state.SkipWithError("the log is already on in this process");
    return;
  }
  orvcore::debug::SetTraceLevel("RPCLogger", 0);
  RecordLoop(state);
}
BENCHMARK(BM_MessageRecord_LogOffTraceOff);

void BM_MessageRecord_LogOffTraceOn(benchmark::State& state) {
  if (LoggingEnabled()) {
    state.SkipWithError("the log is already on in this process");
    return;
  }
  // The sink is in place before the level is raised, so no record reaches another sink.
  orvcore::debug::SetTraceSink([](const unsigned char* text) { benchmark::DoNotOptimize(text); });
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  RecordLoop(state);
  // Undone in reverse order, level first. BM_MessageRecord_LogOnTraceOff does not set the level
  // itself and relies on this reset.
  orvcore::debug::SetTraceLevel("RPCLogger", 0);
  orvcore::debug::SetTraceSink(boost::function<void(const unsigned char*)>());
}
BENCHMARK(BM_MessageRecord_LogOffTraceOn);

void BM_MessageRecord_LogOnTraceOff(benchmark::State& state) {
  // The process id gives each run a directory of its own, so the remove_all() below takes no other
  // run's files.
  const std::filesystem::path dir =
      std::filesystem::path(orvcore::filesupport::Dir::TempDir().Path()) /
      ("orvlogbench." + std::to_string(orvcore::threads::GetCurrentProcessID()));
  std::filesystem::create_directories(dir);
  // Directory, TMPDIR, application name and the database entry are all set before LoadSettings()
  // runs. dir was computed earlier, from the temporary directory in force until now.
  setenv("TMPDIR", dir.c_str(), 1);
  orvcore::config::SetApplicationName(u"RPCLoggerBench");
  orvcore::debug::DebugDatabase::Instance().SetEntry("OrvMarshalRPCLogging", "true");
  LoadSettings();
  // Without this check a failed switch would pass off the log-off cost as the cost of writing.
  if (!LoggingEnabled()) {
    state.SkipWithError("the log could not be switched on");
    return;
  }
  RecordLoop(state);
  std::error_code ignored;
  // The error_code overload does not throw, so a failed removal leaves the measurement valid.
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_MessageRecord_LogOnTraceOff);

}  // namespace

BENCHMARK_MAIN();
