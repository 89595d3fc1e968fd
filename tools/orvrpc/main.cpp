// orvrpc — talks to orvmarshal servers over Unix and TCP sockets, serves demo
// methods, reads traffic logs, runs the demo and measures round trips.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "orvcore/DebugDatabase.h"
#include "orvmarshal/MessageRegistrar.h"

namespace orvrpc {
namespace {

const Command kCommands[] = {
    {"serve", kServeUsage, RunServe},    {"call", kCallUsage, RunCall},
    {"notify", kNotifyUsage, RunNotify}, {"stream", kStreamUsage, RunStream},
    {"watch", kWatchUsage, RunWatch},    {"log", kLogUsage, RunLog},
    {"demo", kDemoUsage, RunDemo},       {"bench", kBenchUsage, RunBench},
};

const char kMainUsage[] =
    "usage: orvrpc COMMAND [ARGUMENTS]\n"
    "\n"
    "  serve   --listen SPEC      serve the demo methods (echo, add, count, fail)\n"
    "  call    SPEC METHOD [PARAMS]  send one \"id\" request, print the answer\n"
    "  notify  SPEC METHOD [PARAMS]  send one notification\n"
    "  stream  SPEC METHOD [PARAMS]  send one \"xid\" request, print each answer\n"
    "  watch   SPEC               print the pushes of a server\n"
    "  log     FILE               pair the requests of a traffic log with their answers\n"
    "  demo                       a server process and a client through every message kind\n"
    "  bench   SPEC|--self        round trips per second\n"
    "\n"
    "SPEC is unix:PATH or tcp:HOST:PORT; PARAMS a JSON array such as '[2,3]'.\n"
    "orvrpc COMMAND --help tells more. Exit status: 0 result, 1 error answer,\n"
    "2 usage or connection error.\n";

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kMainUsage, stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name != command.name)
      continue;
    Arguments arguments(std::vector<std::string>(argv + 2, argv + argc));
    try {
      if (arguments.Flag("--help") || arguments.Flag("-h")) {
        std::fputs(command.usage, stdout);
        return 0;
      }
      return command.run(arguments);
    } catch (const UsageError& error) {
      // The synopsis only: the lines up to the first blank one.
      std::string usage = command.usage;
      PrintProblem(name + ": " + error.what());
      std::fprintf(stderr, "%s(orvrpc %s --help tells more)\n",
                   usage.substr(0, usage.find("\n\n") + 1).c_str(), command.name);
      return 2;
    } catch (const ConnectError& error) {
      PrintProblem(error.what());
      return 2;
    } catch (const std::exception& error) {
      PrintProblem(name + ": " + error.what());
      return 2;
    }
  }
  PrintProblem("unknown command '" + name + "'");
  std::fputs(kMainUsage, stderr);
  return 2;
}

}  // namespace

void EnableTrafficLog() {
  orvcore::debug::DebugDatabase::Instance().SetEntry("OrvMarshalRPCLogging", "true");
}

}  // namespace orvrpc

int main(int argc, char** argv) {
  int status = orvrpc::Main(argc, argv);
  // Every server and client is gone by now.
  orvmarshal::MessageRegistrar::TerminateInstance();
  return status;
}
