// The raw limit: the same frames over the same kind of socket, with nothing
// between the program and the socket but blocking reads and writes.
#pragma once

#include <string>

#include "Measure.h"

namespace orvcompare {

// The echo server: a thread per connection reads what is there and writes
// every whole frame back in one write.
int ServeRaw(const std::string& spec);
// A server that reads everything and answers nothing.
int ServeSink(const std::string& spec);

// connections threads, each one frame of bytes in flight at a time.
Result RawPingPong(const std::string& spec, int connections, double seconds,
                   std::size_t bytes = kPayloadBytes);
// One connection, inFlight frames written in one write, then their answers
// read before the next window: the strongest plain pipelined client.
Result RawPipelined(const std::string& spec, int inFlight, double seconds);
// As RawPipelined, but each read's whole frames are sent again at once, so
// inFlight stay in flight (a reactor's way; kept to show the difference).
Result RawPipelinedOnRead(const std::string& spec, int inFlight, double seconds);
// The raw client beside a server of this library: connections threads, each
// with one frame of body (a request's text) in flight at a time, reading
// each whole answer frame, whatever its length. So the server is measured
// alone, against the raw server, with the same client.
Result RawCalls(const std::string& spec, int connections, double seconds, const std::string& body);
// One connection, one frame of bytes at a time; Result::rate is bytes echoed per second.
Result RawLarge(const std::string& spec, std::size_t bytes, double seconds);

// A connected blocking socket to spec; -1 when it cannot connect.
int ConnectRaw(const std::string& spec);

}  // namespace orvcompare
