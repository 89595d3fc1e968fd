// The subcommands of orvrpc. Each takes the arguments after its name and
// returns the exit status: 0 on a result, 1 on an error answer (or a
// timeout), 2 on a usage or connection error, 128 + the signal when SIGINT
// (130) or SIGTERM ended it; UsageError and ConnectError raised inside become
// status 2 in main.
#pragma once

#include <string>

#include "Arguments.h"

namespace orvrpc {

struct Command {
  const char* name;
  const char* usage;  // the --help text
  int (*run)(Arguments& arguments);
};

int RunServe(Arguments& arguments);
int RunCall(Arguments& arguments);
int RunNotify(Arguments& arguments);
int RunStream(Arguments& arguments);
int RunWatch(Arguments& arguments);
int RunList(Arguments& arguments);
int RunHealth(Arguments& arguments);
int RunLog(Arguments& arguments);
int RunDemo(Arguments& arguments);
int RunBench(Arguments& arguments);

extern const char kServeUsage[];
extern const char kCallUsage[];
extern const char kNotifyUsage[];
extern const char kStreamUsage[];
extern const char kWatchUsage[];
extern const char kListUsage[];
extern const char kHealthUsage[];
extern const char kLogUsage[];
extern const char kDemoUsage[];
extern const char kBenchUsage[];

// --log: switch the traffic log on for this run, before any server or client
// exists.
void EnableTrafficLog();

}  // namespace orvrpc

namespace orvrpc {

enum LogOutput { LogOutput_kJSON, LogOutput_kTable, LogOutput_kRecords };
// The report of `orvrpc log` for one file; 1 when it holds no record, 2 when
// it cannot be read.
int PrintTrafficLog(const std::string& path, LogOutput output);

}  // namespace orvrpc
