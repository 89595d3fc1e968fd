/*
 * Tests a key-value store with one instance per process, filled from the file that
 * ORVCORE_DEBUG_DB names and open to changes afterwards. The file test checks its entries in a
 * child process that reports through its exit code. The other tests share this process's instance,
 * where entries outlast a test, so each uses a key of its own.
 */
#include "orvcore/DebugDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvcore/FileSupport.h"

namespace orvcore {
namespace debug {
namespace {

// The file is read once, at first use: checked in a fresh process.
TEST(DebugDatabase, IsFilledFromTheKeyValueLinesOfTheNamedFile) {
  // The threadsafe style starts the test program anew for the child; a plain fork would inherit an
  // instance that was already filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path =
      filesupport::Dir::TempDir().Path() + "/orvcore-debugdb-" + std::to_string(std::rand());
  {
    std::ofstream file(path, std::ios::binary);
    // The RPCLogFile line shows that the first = separates and the trailing CR is dropped; the
    // second RPCLog line replaces 1 with 2.
    file << "# a comment=ignored\n"
            "\n"
            "RPCLog=1\n"
            "RPCLogFile=a=b.log\r\n"
            "no separator\n"
            "empty=\n"
            "RPCLog=2\n";
  }
  EXPECT_EXIT(
      {
        setenv("ORVCORE_DEBUG_DB", path.c_str(), 1);
        const DebugDatabase& db = DebugDatabase::Instance();
        const bool read = db.GetEntry("RPCLog", "-") == "2" &&
                          db.GetEntry("RPCLogFile", "-") == "a=b.log" &&
                          db.GetEntry("empty", "-").empty();
        const bool skipped = db.GetEntry("# a comment", "-") == "-" &&
                             db.GetEntry("no separator", "-") == "-" && db.GetEntry("", "-") == "-";
        std::fprintf(stderr, "read %d skipped %d\n", read, skipped);
        std::exit(read && skipped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  std::remove(path.c_str());
}

TEST(DebugDatabase, SetEntryStoresAndReplacesAndMissingKeysGiveTheFallback) {
  DebugDatabase& db = DebugDatabase::Instance();
  EXPECT_EQ("fallback", db.GetEntry("orvcore.test.key", "fallback"));
  db.SetEntry("orvcore.test.key", "1");
  EXPECT_EQ("1", db.GetEntry("orvcore.test.key", "fallback"));
  db.SetEntry("orvcore.test.key", "");
  // A stored empty value counts as present, so the fallback is not used.
  EXPECT_EQ("", db.GetEntry("orvcore.test.key", "fallback"));
  EXPECT_EQ(&db, &DebugDatabase::Instance());
}

TEST(DebugDatabase, ConcurrentReadersAndWritersSeeWholeValues) {
  DebugDatabase& db = DebugDatabase::Instance();
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  // Stored before the threads start, so no reader gets the empty fallback and counts it as torn.
  db.SetEntry("shared", a);
  std::vector<std::thread> threads;
  std::vector<int> torn(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          db.SetEntry("shared", i % 2 == 0 ? a : b);
        } else {
          const Utf8String seen = db.GetEntry("shared", "");
          // A value mixing both letters equals neither string. Each reader adds only to its own
          // element, so torn needs no lock.
          torn[t] += seen != a && seen != b;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::vector<int>(4, 0), torn);
}

}  // namespace
}  // namespace debug
}  // namespace orvcore
