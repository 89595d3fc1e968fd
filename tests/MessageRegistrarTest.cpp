#include "orvmarshal/MessageRegistrar.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/DispatchMessage.h"
#include "orvcore/JSON.h"
#include "support/Handlers.h"

namespace {

using orvmarshal::MessageHandlerBase;
using orvmarshal::MessageRegistrar;
using orvtest::TestHandler;
using orvtest::TestHandlerPtr;

typedef boost::shared_ptr<const MessageHandlerBase> ConstHandlerPtr;

// Removes the names a test registered, so that the tests also pass when the
// whole program runs in one process.
class Registrar : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : mNames)
      mRegistrar->UnRegister(name.c_str());
  }
  void Register(const std::string& name, boost::shared_ptr<MessageHandlerBase> handler) {
    mRegistrar->Register(name.c_str(), std::move(handler));
    mNames.push_back(name);
  }

  MessageRegistrar* mRegistrar = MessageRegistrar::Instance();
  std::vector<std::string> mNames;
};

TEST_F(Registrar, TheFirstRegistrationWinsUntilItIsUnregistered) {
  boost::weak_ptr<TestHandler> first;
  boost::weak_ptr<TestHandler> dropped;
  {
    TestHandlerPtr a = orvtest::MakeCountingHandler(0);
    TestHandlerPtr b = orvtest::MakeCountingHandler(0);
    first = a;
    dropped = b;
    Register("m", std::move(a));
    Register("m", std::move(b));
  }
  EXPECT_TRUE(dropped.expired());  // the registrar kept no copy of the newcomer
  EXPECT_EQ(mRegistrar->Find("m"), first.lock());

  mRegistrar->UnRegister("m");
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(mRegistrar->Find("m"));

  TestHandlerPtr c = orvtest::MakeCountingHandler(0);
  Register("m", c);
  EXPECT_EQ(mRegistrar->Find("m"), c);
}

TEST_F(Registrar, NamesAreMatchedByteForByte) {
  const std::vector<std::string> names = {"add", "Add", "ad", "add2", "", "\xC3\xA9"};
  std::vector<TestHandlerPtr> handlers;
  for (const std::string& name : names) {
    handlers.push_back(orvtest::MakeCountingHandler(0));
    Register(name, handlers.back());
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(mRegistrar->Find(names[i]), handlers[i]) << "'" << names[i] << "'";
  for (const char* unknown : {"ADD", "add ", "a", "\xC3"})
    EXPECT_FALSE(mRegistrar->Find(unknown)) << "'" << unknown << "'";
}

TEST_F(Registrar, TheThreeFindOverloadsFindTheSameHandler) {
  TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
  Register("caf\xC3\xA9", handler);
  EXPECT_EQ(mRegistrar->Find(orvcore::Utf8String("caf\xC3\xA9")), handler);
  EXPECT_EQ(mRegistrar->Find(std::u16string(u"caf\u00e9")), handler);
  EXPECT_EQ(mRegistrar->Find("caf\xC3\xA9"), handler);
  EXPECT_FALSE(mRegistrar->Find(std::u16string(u"cafe")));
}

TEST_F(Registrar, AFoundHandlerOutlivesItsUnregistration) {
  boost::weak_ptr<TestHandler> watch;
  {
    TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
    watch = handler;
    Register("m", handler);
  }
  ConstHandlerPtr found = mRegistrar->Find("m");
  mRegistrar->UnRegister("m");
  mRegistrar->UnRegister("m");        // a second time does nothing
  mRegistrar->UnRegister("unknown");  // nor does an unknown name
  EXPECT_FALSE(watch.expired());
  found.reset();
  EXPECT_TRUE(watch.expired());
}

// A handler destroyed under the registrar's lock may call the registrar again.
TEST_F(Registrar, AHandlerDestructorMayCallTheRegistrar) {
  TestHandlerPtr replacement = orvtest::MakeCountingHandler(0);
  bool selfGoneInDestructor = false;
  {
    TestHandlerPtr a = orvtest::MakeCountingHandler(0);
    a->OnDestroy([this, replacement, &selfGoneInDestructor] {
      selfGoneInDestructor = !mRegistrar->Find("a");
      mRegistrar->UnRegister("b");
      mRegistrar->Register("c", replacement);
    });
    Register("a", a);
    Register("b", orvtest::MakeCountingHandler(0));
    mNames.push_back("c");
  }
  mRegistrar->UnRegister("a");
  EXPECT_TRUE(selfGoneInDestructor);
  EXPECT_FALSE(mRegistrar->Find("b"));
  EXPECT_EQ(mRegistrar->Find("c"), replacement);

  // The same for a dropped duplicate, released inside Register.
  bool ranInDestructor = false;
  {
    TestHandlerPtr duplicate = orvtest::MakeCountingHandler(0);
    duplicate->OnDestroy([this, &ranInDestructor] {
      ranInDestructor = mRegistrar->Find("c") != nullptr;
      mRegistrar->UnRegister("c");
    });
    mRegistrar->Register("c", std::move(duplicate));
  }
  EXPECT_TRUE(ranInDestructor);
  EXPECT_FALSE(mRegistrar->Find("c"));
}

TEST_F(Registrar, ANullNameIsRefusedWithAClearError) {
  EXPECT_THROW(mRegistrar->Register(nullptr, orvtest::MakeCountingHandler(0)),
               std::invalid_argument);
  EXPECT_THROW(mRegistrar->UnRegister(nullptr), std::invalid_argument);
  EXPECT_THROW(mRegistrar->Find(static_cast<const char*>(nullptr)), std::invalid_argument);
}

TEST_F(Registrar, ConcurrentUseKeepsOneHandlerPerNameAndReleasesEveryOther) {
  const int kThreads = 6;
  const int kRounds = 200;
  std::atomic<int> alive{0};
  auto make = [&alive] {
    TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
    ++alive;
    handler->OnDestroy([&alive] { --alive; });
    return handler;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &make] {
      const std::string own = "own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        mRegistrar->Register("shared", make());
        mRegistrar->Register(own.c_str(), make());
        EXPECT_TRUE(mRegistrar->Find("shared"));
        EXPECT_TRUE(mRegistrar->Find(own));
        mRegistrar->UnRegister(own.c_str());
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(alive, 1);  // only the one under "shared" is still kept
  mRegistrar->UnRegister("shared");
  EXPECT_EQ(alive, 0);
}

// The tests below end the registrar, so each runs in a child process of its
// own (re-executed, not forked: the child starts with a fresh registrar).
class RegistrarLifetime : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first use may come from several threads at once (a server whose
// sessions dispatch while the host registers): each sees the one registrar,
// whole (TSan checks that the registrar is published to them).
TEST_F(RegistrarLifetime, TheFirstUseMayComeFromManyThreadsAtOnce) {
  EXPECT_EXIT(
      {
        const int kThreads = 8;
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        std::vector<MessageRegistrar*> seen(kThreads, nullptr);
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            while (!go.load())
              std::this_thread::yield();
            MessageRegistrar* registrar = MessageRegistrar::Instance();
            seen[t] = registrar;
            const std::string name = "m" + std::to_string(t);
            registrar->Register(name.c_str(), orvtest::MakeCountingHandler(0));
            if (registrar->Find(name))
              ++found;
          });
        }
        go = true;
        for (std::thread& thread : threads)
          thread.join();
        bool same = true;
        for (MessageRegistrar* registrar : seen)
          same = same && registrar == MessageRegistrar::Instance();
        std::exit(same && found == kThreads ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistrarLifetime, TerminatingAnUnusedRegistrarDoesNothing) {
  EXPECT_EXIT(
      {
        MessageRegistrar::TerminateInstance();
        MessageRegistrar* registrar = MessageRegistrar::Instance();
        bool ok = registrar != nullptr;
        if (ok) {
          registrar->Register("m", orvtest::MakeCountingHandler(0));
          ok = registrar->Find("m") != nullptr;
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistrarLifetime, TerminatingAUsedRegistrarReleasesItsHandlersForGood) {
  EXPECT_EXIT(
      {
        bool ok = true;
        bool destroyed = false;
        MessageRegistrar* registrar = MessageRegistrar::Instance();
        TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
        // A destructor run by the termination may still use the registrar.
        handler->OnDestroy([&destroyed] {
          MessageRegistrar::Instance()->UnRegister("other");
          destroyed = true;
        });
        registrar->Register("m", handler);
        registrar->Register("other", orvtest::MakeCountingHandler(0));
        handler.reset();
        MessageRegistrar::TerminateInstance();
        ok = ok && destroyed && MessageRegistrar::Instance() == nullptr;
        MessageRegistrar::TerminateInstance();  // a second time is harmless
        ok = ok && MessageRegistrar::Instance() == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistrarLifetime, ADispatchCountsAsUseOfTheRegistrar) {
  EXPECT_EXIT(
      {
        const std::string text = R"({"method":"m","params":[]})";
        orvmarshal::detail::DispatchNotification(orvtransport::SessionPtr(), u"client", 1, text,
                                                 orvcore::serialization::JSONParse(text));
        MessageRegistrar::TerminateInstance();
        std::exit(MessageRegistrar::Instance() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
