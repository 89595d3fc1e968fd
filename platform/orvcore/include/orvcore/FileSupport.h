// Directories and file paths.
#pragma once

#include <cstdio>
#include <string>

namespace orvcore {
namespace filesupport {

// Dir — a directory path; a plain value, nothing is opened or checked.
class Dir {
 public:
  explicit Dir(std::string path) : mPath(std::move(path)) {}
  // $TMPDIR when set and not empty, else /tmp.
  static Dir TempDir();
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// File — the path of a file in a Dir; a plain value, nothing is opened.
class File {
 public:
  // name is converted to UTF-8 for the path.
  File(const Dir& dir, const std::u16string& name);
  // The directory, a separator and the name, as a narrow (UTF-8) string.
  std::string FullPathMultiByte() const;

 private:
  std::string mPath;
};

// Opens path for appending, creating it owner-only (0600). A symbolic link in
// its place is refused, not followed. The opened file itself is checked: one
// that is not a regular file, is owned by another user, or that group or
// others may read is refused (it may have been planted under a predictable
// name). Null when it cannot be opened or is refused; whyNot, when given,
// then receives the reason.
std::FILE* OpenForAppendOwnerOnly(const std::string& path, std::string* whyNot = nullptr);

}  // namespace filesupport
}  // namespace orvcore
