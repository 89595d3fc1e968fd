// The Unix socket file of a listening server, and the peer's credentials.
//
// BindUnixSocket creates the socket file owner-only (0600) from the start,
// whatever the umask; replaces a stale file left by a dead server (nothing
// answers a connect) but never a live socket, and never removes anything
// that is not a socket. Raises TransportSetupError naming the spec.
#pragma once

#include <cstdint>
#include <string>

#include "SocketSpec.h"
#include "orvtransport/Transport.h"

namespace orvtransport {
namespace sockets {

// Identifies the file a server bound, so that it removes only its own.
struct UnixSocketFile {
  std::string mPath;
  std::uint64_t mDevice = 0;
  std::uint64_t mInode = 0;
};

// A listening socket's descriptor, bound at spec.mPath and listening.
int BindUnixSocket(const SocketSpec& spec, UnixSocketFile* file);

// Removes file's path if it is still the socket that was bound there.
void RemoveUnixSocketFile(const UnixSocketFile& file);

// The credentials of the connected Unix socket's peer (SO_PEERCRED: the ids
// it had when it connected) into peer's uid, gid and pid; false when the
// socket does not tell them (peer is then unchanged).
bool ReadPeerCredentials(int descriptor, PeerInfo* peer);

}  // namespace sockets
}  // namespace orvtransport
