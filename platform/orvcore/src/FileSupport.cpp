// Directories and file paths.
#include "orvcore/FileSupport.h"

#include <cstdlib>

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

}  // namespace filesupport
}  // namespace orvcore
