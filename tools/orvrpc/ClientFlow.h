// The steps every client command shares: its common options, waiting for the
// next answer while watching for Ctrl-C, a closed connection and a deadline,
// one "id" request sent and awaited, and printing what came.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Arguments.h"
#include "ClientSupport.h"

namespace orvrpc {

// The options call, notify, stream, watch and list share.
struct ClientOptions {
  bool pretty = false;
  bool verbose = false;           // -v
  bool check = true;              // ask the server's method list first (--no-check: don't)
  std::optional<double> timeout;  // seconds; none when absent or 0
  std::optional<double> deadline;  // --deadline: seconds sent with the request
  std::int64_t count = 0;         // --count; 0: no limit
  std::optional<double> wait;     // --wait: seconds to wait for the server to take a connection
  orvtransport::TlsSettings tls;  // --cert, --key, --ca
};

struct ClientOptionRules {
  const char* defaultTimeout = "";  // "": none
  bool zeroTimeout = false;         // --timeout 0 means none
  bool counted = false;             // takes --count
  bool deadline = false;            // takes --deadline
};

ClientOptions TakeClientOptions(Arguments& arguments, const ClientOptionRules& rules);
// -v and the TLS settings, for a Connection.
ConnectionOptions ConnectionOptionsOf(const ClientOptions& options);

// A connection to spec, made once the server takes one: tried again (with
// a backoff from 10 ms up to 250 ms) until waitSeconds have passed (none:
// once). Raises ConnectError with the last reason; empty when a stop signal
// came first.
std::unique_ptr<Connection> ConnectWaiting(const std::string& spec,
                                           const ConnectionOptions& options,
                                           const std::optional<double>& waitSeconds);

std::chrono::milliseconds ToMilliseconds(double seconds);
std::string SecondsText(double seconds);

typedef std::optional<std::chrono::steady_clock::time_point> Deadline;
Deadline DeadlineAfter(const std::optional<double>& seconds);

enum WaitOutcome {
  WaitOutcome_kAnswer,
  WaitOutcome_kStopped,
  WaitOutcome_kClosed,
  WaitOutcome_kTimedOut
};

// The next answer, or why none came: a stop signal, the connection closed
// (after what arrived before the close), or the deadline.
WaitOutcome NextAnswer(AnswerBox& box, Connection& connection, const Deadline& deadline,
                       Answer& answer);

// Sends one "id" request and waits for its answer until the deadline or a
// stop signal; on either the request is cancelled (an answer that wins the
// race with the cancel is taken). Raises ConnectError when it cannot be sent.
// id: the request's ID.
// sentDeadline, when not 0, goes with the request to a server that reads
// deadlines.
WaitOutcome ExchangeOnce(Connection& connection, const orvcore::JSONValue& message,
                         const Deadline& deadline, Answer& answer, std::int64_t& id,
                         std::chrono::milliseconds sentDeadline = std::chrono::milliseconds(0));

// Prints one answer as JSON on stdout; true for a result.
bool PrintAnswer(const Answer& answer, bool pretty);
// 0 for a result, 2 (with a note) for -10001, else 1.
int StatusOfAnswer(const Answer& answer, const std::string& spec);
// "interrupted; request N cancelled" on stderr, then the exit status of the signal.
int Interrupted(const std::string& what);

}  // namespace orvrpc
