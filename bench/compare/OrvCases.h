// This library between two processes: an RPCServer answering "echo" over a
// SocketTransporter, and RPCClients calling it. tls: specs use the
// certificates MakeTlsCertificates made (its folder is in the environment,
// so the server children find them too).
#pragma once

#include <string>

#include "Measure.h"

namespace orvcompare {

int ServeOrv(const std::string& spec);
// The text of one echo request as this library's client sends it (its NUL
// included), for raw clients of ServeOrv.
std::string EchoRequestText();

// Makes a CA, a server and a client certificate in a fresh folder with the
// openssl command and names it in ORVCOMPARE_TLS_DIR; the folder, or empty
// when they could not be made.
std::string MakeTlsCertificates();

// New sessions per second: each connects (a TLS one through its whole
// handshake), makes one round trip and disconnects.
Result OrvConnects(const std::string& spec, double seconds);

// connections clients, each with one request in flight; the next request is
// sent from the result callback (the transport's own cost, no host thread).
Result OrvChained(const std::string& spec, int connections, double seconds);
// One client; the host thread sends and waits for each result (a future),
// as a synchronous call does.
Result OrvSync(const std::string& spec, double seconds);
// The same through orvmarshal::Call, which waits on the library's own terms.
Result OrvCallWaits(const std::string& spec, double seconds);
// One client, inFlight requests in flight, each result sends the next.
Result OrvPipelined(const std::string& spec, int inFlight, double seconds);
// Small messages for seconds on 8 connections, 8 in flight each, unmeasured:
// what a host's server does between its large messages.
void OrvSmallLoad(const std::string& spec, double seconds);
// One client echoing a string of bytes at a time; Result::rate is bytes per second.
Result OrvLarge(const std::string& spec, std::size_t bytes, double seconds);

// Server memory: resident bytes the server process pid gains per idle
// session, with sessions connections opened by raw sockets (first), and
// per session of as many more opened beside those (next). The first batch
// also pays what each reactor's thread takes once, at its first session
// (its allocator arena, its pools' first blocks of each size, its read
// buffer), which grows with the reactors, not the sessions: next is what
// one more session costs.
struct IdleSessionMemory {
  double first = 0;
  double next = 0;
};
IdleSessionMemory MemoryPerIdleSession(int pid, const std::string& spec, int sessions);
// Peak memory for one message of `bytes` in flight: how far the resident
// memory of the fresh server process pid, and of a fresh client process,
// rose above what each held before one echo of a string that large (both
// warmed first by a small echo). The client is a process of its own
// ("orvcompare peak SPEC BYTES SERVERPID", which prints both figures), so
// that what earlier cases left in this one's heap does not hide its growth.
struct PeakMemory {
  double server = 0;
  double client = 0;
};
PeakMemory PeakForOneEcho(int pid, const std::string& spec, std::size_t bytes);
int RunPeakClient(const std::string& spec, std::size_t bytes, int serverPid);
// Client memory per pending request: heap bytes held for each of requests
// sent to a server that never answers (spec of a server that reads and drops).
double MemoryPerPendingRequest(const std::string& spec, int requests);

}  // namespace orvcompare
