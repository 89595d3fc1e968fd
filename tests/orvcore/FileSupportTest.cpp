/*
 * Tests the temporary directory taken from TMPDIR, the joining of directory and file name into a
 * UTF-8 path, and the numbers given to processes and threads. Paths are only compared as text; no
 * file is opened. The environment belongs to the whole process, and the first test leaves TMPDIR
 * unset.
 */
#include "orvcore/FileSupport.h"

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvcore/Threads.h"

namespace orvcore {
namespace {

using filesupport::Dir;
using filesupport::File;

TEST(TempDir, IsTMPDIRWhenSetAndNotEmptyElseTmp) {
  setenv("TMPDIR", "/var/tmp/orv", 1);
  EXPECT_EQ("/var/tmp/orv", Dir::TempDir().Path());
  setenv("TMPDIR", "", 1);
  EXPECT_EQ("/tmp", Dir::TempDir().Path());
  unsetenv("TMPDIR");
  EXPECT_EQ("/tmp", Dir::TempDir().Path());
}

TEST(File, JoinsTheDirectoryAndTheNameInUTF8) {
  EXPECT_EQ("/tmp/RPCLog_host_1.txt", File(Dir("/tmp"), u"RPCLog_host_1.txt").FullPathMultiByte());
  // A directory that already ends in a slash gets no second one.
  EXPECT_EQ("/tmp/x", File(Dir("/tmp/"), u"x").FullPathMultiByte());
  EXPECT_EQ("/d/caf\xC3\xA9 \xE2\x82\xAC",
            File(Dir("/d"), u"caf\u00E9 \u20AC").FullPathMultiByte());
}

TEST(ThreadIDs, DifferPerThreadAndTheMainThreadsIsTheProcessID) {
  EXPECT_EQ(threads::GetCurrentProcessID(), threads::GetCurrentThreadID());
  std::vector<unsigned long> ids(4);
  std::vector<unsigned long> processIds(4);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&ids, &processIds, i] {
      // Each worker writes only its own elements, which are read after the joins, so no lock is
      // needed.
      ids[i] = threads::GetCurrentThreadID();
      processIds[i] = threads::GetCurrentProcessID();
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::set<unsigned long> distinct(ids.begin(), ids.end());
  distinct.insert(threads::GetCurrentThreadID());
  // Four workers and the main thread.
  EXPECT_EQ(5u, distinct.size());
  EXPECT_EQ(std::vector<unsigned long>(4, threads::GetCurrentProcessID()), processIds);
}

}  // namespace
}  // namespace orvcore
