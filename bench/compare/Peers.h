// The peers, measured with the same payload when their packages were found
// at build time: gRPC C++ (sync unary over a Unix socket) and libjson-rpc-cpp
// (its HTTP connector). Each reports ok=false when it was not built.
#pragma once

#include <string>

#include "Measure.h"

namespace orvcompare {

bool HaveGrpc();
int ServeGrpc(const std::string& path);  // spec "grpc-unix:PATH"
Result GrpcCalls(const std::string& path, int channels, double seconds);

bool HaveJsonRpc();
int ServeJsonRpc(int port);
Result JsonRpcCalls(int port, int connections, double seconds);

}  // namespace orvcompare
