// Peak memory per received byte: one large "id" request of each kind of
// content (long strings, many numbers, small objects, deep arrays) goes
// through an RPCServer's receive path (decode, parse, dispatch to a handler
// that answers with an empty result). Each measurement runs in a child
// process of its own, so that the peak resident size it reports (ru_maxrss)
// belongs to that message alone; the received bytes themselves are made
// before the baseline is read and are not counted.
//
// Prints, per kind and size, the rise of the peak over the baseline and that
// rise divided by the message size (the factor). Arguments are ignored
// (make bench passes Google Benchmark's).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "support/FakeServer.h"
#include "support/OkHandler.h"
#include "support/RecordingSession.h"

namespace {

struct Kind {
  const char* name;
  std::string element;  // repeated, comma-separated, inside the parameter array
  bool quoted;          // one long string instead of repeated elements
};

// The request text of about `bytes` bytes, NUL included.
std::vector<unsigned char> Request(const Kind& kind, std::size_t bytes) {
  std::string text = "{\"id\":1,\"method\":\"take\",\"params\":[";
  if (kind.quoted) {
    text += '"';
    text.append(bytes, 'x');
    text += '"';
  } else {
    text += '[';
    while (text.size() < bytes) {
      text += kind.element;
      text += ',';
    }
    text += kind.element;
    text += ']';
  }
  text += "]}";
  std::vector<unsigned char> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The resident size now, in KiB (VmRSS of /proc/self/status).
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0)
      return std::atol(line.c_str() + 6);
  }
  return 0;
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In a child: the peak rise in KiB for one message, or -1 when it failed.
long MeasureInChild(const Kind& kind, std::size_t bytes) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    orvmarshal::MessageRegistrar::Instance()->Register(
        "take", boost::make_shared<orvbench::OkHandler>(1));
    auto transportServer = boost::make_shared<orvtest::FakeServer>();
    auto session = orvtest::MakeRecordingSession(1, "bench:peer");
    long rise = -1;
    {
      orvmarshal::RPCServer server(transportServer, u"memory");
      transportServer->Start(session);
      // Warm up the pools, the parser and the dispatch path with a small message.
      const std::vector<unsigned char> small = Request(kind, 1024);
      transportServer->Deliver(session, small.data(), small.size());
      const std::vector<unsigned char> request = Request(kind, bytes);
      const long base = std::max(ResidentKiB(), PeakKiB());
      transportServer->Deliver(session, request.data(), request.size());
      rise = session->Sent().size() == 2 ? PeakKiB() - base : -1;
    }
    const ssize_t wrote = write(pipeFds[1], &rise, sizeof rise);
    _exit(wrote == sizeof rise ? 0 : 1);
  }
  close(pipeFds[1]);
  long rise = -1;
  if (child < 0 || read(pipeFds[0], &rise, sizeof rise) != sizeof rise)
    rise = -1;
  close(pipeFds[0]);
  if (child > 0)
    waitpid(child, nullptr, 0);
  return rise;
}

}  // namespace

int main() {
  const std::vector<Kind> kinds = {
      {"long string", "", true},
      {"many numbers", "12345", false},
      {"small objects", "{\"a\":1}", false},
      {"deep arrays", "[[[[[[[[0]]]]]]]]", false},
  };
  const std::size_t sizes[] = {2u << 20, 16u << 20};
  std::printf("%-14s %10s %12s %8s\n", "kind", "message", "peak rise", "factor");
  for (const Kind& kind : kinds) {
    for (std::size_t bytes : sizes) {
      const long rise = MeasureInChild(kind, bytes);
      if (rise < 0) {
        std::printf("%-14s %8zu MiB  failed\n", kind.name, bytes >> 20);
        continue;
      }
      std::printf("%-14s %6zu MiB %9.1f MiB %7.1fx\n", kind.name, bytes >> 20, rise / 1024.0,
                  static_cast<double>(rise) * 1024.0 / static_cast<double>(bytes));
    }
  }
  return 0;
}
