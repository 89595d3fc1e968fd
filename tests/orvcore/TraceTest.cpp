/*
 * Exercises the trace switchboard through its public calls: levels per category, the change count,
 * and the sink that receives each text. Configuration and sink are process-wide, so tests affect
 * one another unless they use their own category names and the fixture takes the sink away
 * afterwards. Reading the environment happens once per process, which is why that test runs in a
 * child, while the others call the functions directly and expect delivery before Trace returns.
 */
#include "orvcore/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace debug {
namespace {

const unsigned char* Text(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

bool Enabled(const char* category, long level) {
  return TraceEnabled(Text(category), level, true);
}

class TraceTest : public testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of carrying on from a
  // plain fork, so levels already read or set in this process do not reach it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Sinks here capture locals of the test body by reference, so none may stay installed once the
  // body has returned.
  void TearDown() override { SetTraceSink(boost::function<void(const unsigned char*)>()); }
};

// The environment is read once, at first use: checked in a fresh process.
TEST_F(TraceTest, IsConfiguredFromTheEnvironmentAtFirstUse) {
  EXPECT_EXIT(
      {
        setenv("ORVCORE_TRACE", "orvmarshal=10,RPCLogger=20,broken,=3,word=x,neg=-1", 1);
        const bool asSet = Enabled("orvmarshal", 10) && !Enabled("orvmarshal", 11) &&
                           Enabled("orvmarshal", 0) && Enabled("RPCLogger", 20) &&
                           !Enabled("RPCLogger", 21);
        const bool badItemsSkipped = !Enabled("broken", 0) && !Enabled("", 3) &&
                                     !Enabled("word", 0) && Enabled("neg", -1) &&
                                     !Enabled("neg", 0);
        const bool counted = TraceChangeCount() != 0;
        std::fprintf(stderr, "asSet %d badItemsSkipped %d counted %d\n", asSet, badItemsSkipped,
                     counted);
        std::exit(asSet && badItemsSkipped && counted ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(TraceTest, SetTraceLevelEnablesUpToItsLevelAndMovesTheChangeCount) {
  EXPECT_FALSE(Enabled("never.configured", 0));
  EXPECT_FALSE(Enabled("never.configured", -100));
  EXPECT_FALSE(TraceEnabled(nullptr, 0, true));

  // Only a difference is checked, not a step of one, so callers may compare counts for equality
  // but not for distance.
  int count = TraceChangeCount();
  SetTraceLevel("orvmarshal", 5);
  EXPECT_NE(count, TraceChangeCount());
  EXPECT_TRUE(Enabled("orvmarshal", 5));
  EXPECT_FALSE(Enabled("orvmarshal", 10));
  EXPECT_FALSE(Enabled("orvmarshalx", 5));  // names match exactly
  EXPECT_FALSE(Enabled("Orvmarshal", 5));

  count = TraceChangeCount();
  SetTraceLevel("orvmarshal", 5);  // even an unchanged level counts as a change
  EXPECT_NE(count, TraceChangeCount());
  SetTraceLevel("orvmarshal", 0);
  EXPECT_TRUE(Enabled("orvmarshal", 0));
  EXPECT_FALSE(Enabled("orvmarshal", 5));
}

TEST_F(TraceTest, TextGoesToTheSinkAsItIsOrToStderrWithoutASink) {
  std::vector<std::string> received;
  SetTraceSink([&received](const unsigned char* text) {
    received.push_back(reinterpret_cast<const char*>(text));
  });
  Trace(Text("first line\r\n"));
  Trace(nullptr);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ("first line\r\n", received[0]);

  SetTraceSink(boost::function<void(const unsigned char*)>());
  testing::internal::CaptureStderr();
  Trace(Text("to stderr\r\n"));
  EXPECT_EQ("to stderr\r\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(1u, received.size());
}

TEST_F(TraceTest, ASinkMayTraceAndReconfigureFromInsideItsCall) {
  int calls = 0;
  SetTraceSink([&calls](const unsigned char*) {
    // Only the first call nests, which ends the recursion at two calls. A lock held across the
    // sink call would deadlock here unless it were recursive.
    if (++calls == 1) {
      SetTraceLevel("inner", 1);
      Trace(Text("nested\r\n"));
    }
  });
  Trace(Text("outer\r\n"));
  EXPECT_EQ(2, calls);
  EXPECT_TRUE(Enabled("inner", 1));
}

TEST_F(TraceTest, ConcurrentTracesAndReconfigurationLoseNoText) {
  std::atomic<long> delivered{0};
  // Each copy of this lambda refers to the same counter, so replacing the sink with another copy
  // loses no count.
  auto counting = [&delivered](const unsigned char*) { ++delivered; };
  SetTraceSink(counting);
  constexpr int kThreads = 4;
  constexpr int kTraces = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string category = "cat" + std::to_string(t);
      for (int i = 0; i < kTraces; ++i) {
        // Each thread has a category of its own, so no other thread can change the level between
        // this call and the check, and all 4 * 2000 = 8000 texts are sent.
        SetTraceLevel(category.c_str(), i);
        if (Enabled(category.c_str(), i)) {
          Trace(Text("line\r\n"));
        }
      }
    });
  }
  std::thread swapper([&counting] {
    for (int i = 0; i < 500; ++i) {
      SetTraceSink(counting);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  swapper.join();
  EXPECT_EQ(kThreads * kTraces, delivered.load());
}

}  // namespace
}  // namespace debug
}  // namespace orvcore
