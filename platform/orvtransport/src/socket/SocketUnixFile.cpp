#include "SocketUnixFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace orvtransport {
namespace sockets {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0)
      ::close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  int Release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }

 private:
  int mFd;
};

sockaddr_un MakeAddress(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());  // length checked by the parser
  return address;
}

const sockaddr* AsSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

[[noreturn]] void ThrowErrno(int error, const std::string& spec) {
  switch (error) {
    case EADDRINUSE:
      ThrowSetupError("address in use", spec);
    case ENOENT:
    case ENOTDIR:
      ThrowSetupError("no such directory for the socket", spec);
    case EACCES:
    case EPERM:
      ThrowSetupError("permission denied", spec);
    default:
      ThrowSetupError(std::string("cannot listen (") + std::strerror(error) + ")", spec);
  }
}

// A socket file is at the path: leaves it when a server answers there or it
// is not a socket, removes it when it is a dead server's.
void RemoveStaleSocket(const SocketSpec& spec, const sockaddr_un& address) {
  struct stat before;
  if (::lstat(spec.mPath.c_str(), &before) != 0)
    return;  // gone meanwhile: bind again
  if (!S_ISSOCK(before.st_mode))
    ThrowSetupError("address in use by a file that is not a socket", spec.mText);
  Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.Get() < 0)
    ThrowErrno(errno, spec.mText);
  if (::connect(probe.Get(), AsSockaddr(address), sizeof address) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS)
    ThrowSetupError("address in use", spec.mText);
  if (errno != ECONNREFUSED)
    ThrowErrno(errno, spec.mText);
  // Nothing listens: a dead server's file. Check again that it is the same
  // socket just before removing it.
  struct stat now;
  if (::lstat(spec.mPath.c_str(), &now) != 0)
    return;
  if (!S_ISSOCK(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino)
    ThrowSetupError("address in use", spec.mText);
  if (::unlink(spec.mPath.c_str()) != 0 && errno != ENOENT)
    ThrowSetupError(
        std::string("cannot remove the stale socket file (") + std::strerror(errno) + ")",
        spec.mText);
}

}  // namespace

int BindUnixSocket(const SocketSpec& spec, UnixSocketFile* file) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0)
    ThrowErrno(errno, spec.mText);
  // On Linux the file bind creates takes the socket's own mode: owner-only
  // from the first moment, whatever the umask.
  if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0)
    ThrowErrno(errno, spec.mText);
  const sockaddr_un address = MakeAddress(spec.mPath);
  if (::bind(fd.Get(), AsSockaddr(address), sizeof address) != 0) {
    if (errno != EADDRINUSE)
      ThrowErrno(errno, spec.mText);
    RemoveStaleSocket(spec, address);
    if (::bind(fd.Get(), AsSockaddr(address), sizeof address) != 0)
      ThrowErrno(errno, spec.mText);
  }
  struct stat bound;
  if (::lstat(spec.mPath.c_str(), &bound) != 0) {
    const int error = errno;
    ThrowErrno(error, spec.mText);
  }
  file->mPath = spec.mPath;
  file->mDevice = bound.st_dev;
  file->mInode = bound.st_ino;
  // Where the mode was not taken from the socket, set it before listen: no
  // connect succeeds before then.
  if ((bound.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
      ::chmod(spec.mPath.c_str(), S_IRUSR | S_IWUSR) != 0) {
    const int error = errno;
    RemoveUnixSocketFile(*file);
    ThrowErrno(error, spec.mText);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    const int error = errno;
    RemoveUnixSocketFile(*file);
    ThrowErrno(error, spec.mText);
  }
  return fd.Release();
}

void RemoveUnixSocketFile(const UnixSocketFile& file) {
  if (file.mPath.empty())
    return;
  struct stat now;
  if (::lstat(file.mPath.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
      static_cast<std::uint64_t>(now.st_dev) == file.mDevice &&
      static_cast<std::uint64_t>(now.st_ino) == file.mInode)
    ::unlink(file.mPath.c_str());
}

bool ReadPeerCredentials(int descriptor, PeerInfo* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return false;
  peer->uid = static_cast<std::uint32_t>(credentials.uid);
  peer->gid = static_cast<std::uint32_t>(credentials.gid);
  peer->pid = static_cast<std::int32_t>(credentials.pid);
  return true;
}

}  // namespace sockets
}  // namespace orvtransport
