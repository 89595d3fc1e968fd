// orvsoak: `run` is the soak; `serve` and `client` are the processes it starts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Soak.h"

namespace orvsoak {

std::string Tally::Line() const {
  std::string line = "tally";
  for (const auto& entry : counts)
    line += " " + entry.first + "=" + std::to_string(entry.second);
  return line;
}

// Reads back what Line writes. Pairs go to Add as they are met, so those before a malformed pair
// have already been added when this returns false.
bool Tally::Parse(const std::string& line, Tally* tally) {
  if (line.compare(0, 5, "tally") != 0)
    return false;
  std::size_t pos = 5;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string::npos)
      break;
    // The last pair has no space after it: find gives npos, and the minimum turns that into the
    // line's end. In "tally ok=3" start is 6 and end is 10, which also ends the loop.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    const std::string pair = line.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos)
      return false;
    // A value that does not start with a number counts as 0.
    tally->Add(pair.substr(0, equals), std::atoll(pair.c_str() + equals + 1));
    pos = end;
  }
  return true;
}

}  // namespace orvsoak

// Picks the role by name and argument count together; a known role with the wrong count falls
// through to the usage text and exit status 2. Numbers are not validated: atoi and atof turn
// unreadable text into 0.
int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve" && argc == 3)
    return orvsoak::RunServer(argv[2]);
  if (role == "client" && argc == 6)
    return orvsoak::RunClient(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                              static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  if (role == "restart" && argc >= 4)
    return orvsoak::RunRestartSoak(argv[2], std::atoi(argv[3]),
                                   std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 2000));
  if (role == "run" && argc >= 3) {
    const double seconds = argc > 3 ? std::atof(argv[3]) : 60.0;
    const long long minRequests = argc > 4 ? std::atoll(argv[4]) : 1000000;
    return orvsoak::RunSoak(argv[2], seconds, minRequests);
  }
  std::fprintf(stderr,
               "usage: orvsoak run unix|tcp [SECONDS [MIN_REQUESTS]]\n"
               "       orvsoak restart unix|tcp CYCLES [BACKOFF_CAP_MS]\n"
               "       orvsoak serve SPEC\n"
               "       orvsoak client SPEC THREADS SECONDS SEED\n");
  return 2;
}
