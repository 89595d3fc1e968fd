// TestData — the path of a file or folder under tests/data, the test vectors
// kept in this tree (each folder's README.md says where they come from and
// under which licence).
//
// Called from any test thread. A missing path throws std::runtime_error naming
// the full path, which GoogleTest reports as the failure of the calling test.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvtest {

inline std::filesystem::path TestDataPath(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(ORVMARSHAL_TESTDATA_DIR) / relative;
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error("missing test data: " + path.string());
  }
  return path;
}

}  // namespace orvtest
