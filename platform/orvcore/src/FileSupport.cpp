// Directories and file paths.
#include "orvcore/FileSupport.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// Why the open file behind fd must not take our records; empty when it may.
std::string RefusalOf(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    return std::string("fstat failed: ") + std::generic_category().message(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return "not a regular file";
  }
  if (info.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
           std::to_string(::geteuid());
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("readable by others (mode ") + mode + ")";
  }
  return std::string();
}

}  // namespace

std::FILE* OpenForAppendOwnerOnly(const std::string& path, std::string* whyNot) {
  // O_NONBLOCK: a FIFO planted under the name fails at once instead of
  // blocking until someone reads it; a regular file ignores the flag.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (whyNot != nullptr) {
      *whyNot = std::string("cannot open: ") + std::generic_category().message(errno);
    }
    return nullptr;
  }
  const std::string refusal = RefusalOf(fd);
  if (!refusal.empty()) {
    ::close(fd);
    if (whyNot != nullptr) {
      *whyNot = refusal;
    }
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    if (whyNot != nullptr) {
      *whyNot = std::string("fdopen failed: ") + std::generic_category().message(errno);
    }
    ::close(fd);
  }
  return stream;
}

}  // namespace filesupport
}  // namespace orvcore
