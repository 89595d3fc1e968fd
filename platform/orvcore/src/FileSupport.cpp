// Directories and file paths.
#include "orvcore/FileSupport.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "orvcore/Unicode.h"

namespace orvcore {
namespace filesupport {

Dir Dir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return Dir(tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp"));
}

File::File(const Dir& dir, const std::u16string& name) : mPath(dir.Path()) {
  if (mPath.empty() || mPath.back() != '/') {
    mPath.push_back('/');
  }
  mPath += utility::UTF16to8(name);
}

std::string File::FullPathMultiByte() const {
  return mPath;
}

std::FILE* OpenForAppendOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    ::close(fd);
  }
  return stream;
}

}  // namespace filesupport
}  // namespace orvcore
