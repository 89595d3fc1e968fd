// ExtensionSettings — how an RPCServer or RPCClient takes part in the wire
// extension that two peers switch on by a hello: cancel on the wire,
// deadlines, the end of a stream, heartbeats and the notice of a server that
// drains (docs/wire-format.md,
// "Extensions"). A peer that does not say hello sees only the base protocol.
//
// Client: with Mode_kAuto it says hello on sessions of the socket transport
// (between processes) and not in-process; Mode_kOn says hello on any session,
// Mode_kOff never. Server: Mode_kAuto and Mode_kOn answer hellos, Mode_kOff
// leaves them to the registrar (-10002, as a base server does).
//
// Heartbeats: each side sends one per heartbeatInterval once both announced
// them, and closes a session from which nothing came for
// max(peerTimeout, 2 x the peer's interval), not counting the time its own
// handler held the session's reading up. Values below the floors are raised
// to them (250 ms, 1 s).
#pragma once

#include <chrono>

namespace orvmarshal {

struct ExtensionSettings {
  enum Mode { Mode_kAuto, Mode_kOn, Mode_kOff };
  Mode mode = Mode_kAuto;
  bool heartbeat = true;  // announce heartbeats (on by default)
  std::chrono::milliseconds heartbeatInterval{10000};
  std::chrono::milliseconds peerTimeout{20000};
};

// The names of the features, as on the wire.
inline constexpr char kFeatureCancel[] = "cancel";
inline constexpr char kFeatureDeadline[] = "deadline";
inline constexpr char kFeatureEnd[] = "end";
inline constexpr char kFeatureHeartbeat[] = "heartbeat";
inline constexpr char kFeatureDraining[] = "draining";

}  // namespace orvmarshal
