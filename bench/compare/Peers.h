// The peers, measured with the same payload when their packages were found
// at build time: gRPC C++ (sync unary over a Unix socket; async calls for the pipeline) and libjson-rpc-cpp
// (its HTTP connector). Each reports ok=false when it was not built.
#pragma once

#include <string>

#include "Measure.h"

namespace orvcompare {

bool HaveGrpc();
int ServeGrpc(const std::string& path);  // spec "grpc-unix:PATH"
// channels threads, each one call of argument in flight on its own channel.
Result GrpcCalls(const std::string& path, int channels, double seconds,
                 const std::string& argument);
// One channel, inFlight asynchronous calls in flight, each completion
// starting the next.
Result GrpcPipelined(const std::string& path, int inFlight, double seconds);

bool HaveJsonRpc();
int ServeJsonRpc(int port);
Result JsonRpcCalls(int port, int connections, double seconds);

}  // namespace orvcompare
