/*
 * Fills a TlsSettings with file paths from the argument list, turning to the environment for each
 * setting the arguments leave out.
 */
#include "TlsOptions.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace orvrpc {

namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable becomes an empty string, because a std::string must not be built from a null
  // pointer.
  return value != nullptr ? value : "";
}

std::vector<std::string> SplitPaths(const std::string& text) {
  std::vector<std::string> paths;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(':', begin);
    if (end == std::string::npos)
      end = text.size();
    // Empty pieces are skipped: "a::b:" gives "a" and "b", and an empty text gives no path.
    if (end > begin)
      paths.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return paths;
}

}  // namespace

orvtransport::TlsSettings TakeTlsOptions(Arguments& arguments) {
  orvtransport::TlsSettings tls;
  tls.certificateFile = arguments.Option("--cert", FromEnvironment("ORVRPC_CERT"));
  tls.privateKeyFile = arguments.Option("--key", FromEnvironment("ORVRPC_KEY"));
  tls.caFiles = arguments.Options("--ca");
  // A single --ca replaces the whole ORVRPC_CA list; the two are not merged.
  if (tls.caFiles.empty())
    tls.caFiles = SplitPaths(FromEnvironment("ORVRPC_CA"));
  return tls;
}

}  // namespace orvrpc
