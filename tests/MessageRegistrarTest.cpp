#include "orvmarshal/MessageRegistrar.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

// A handler known by a number of its own (an address may be taken again
// by a later handler once this one is gone).
class NumberedHandler : public MessageHandlerBase {
 public:
  explicit NumberedHandler(int number) : mNumber(number) {}
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return true; }
  const int mNumber;
};

// Finds on several threads while others register and unregister under a
// few names in random order; the finds are checked against the changes
// afterwards. A find that began after Register returned and ended before
// UnRegister began gives that handler; one that began after UnRegister
// returned never does. The copies of the table that the finding threads
// keep hold no unregistered handler alive (checked while they still live).
TEST_F(Registrar, FindsRacingChangesSeeEachHandlerExactlyWhileItIsRegistered) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kFinders = 4, kChangers = 2, kNames = 3, kChanges = 1500;
  constexpr std::size_t kLogged = 20000;  // finds checked per finder
  constexpr std::uint64_t kNever = ~std::uint64_t(0);

  // What a changer noted of one registration, per finder in pass numbers.
  struct Registration {
    int slot = 0;
    std::uint64_t from[kFinders];   // passes from here began after Register returned
    std::uint64_t until[kFinders];  // passes up to here ended before UnRegister began
    std::uint64_t gone[kFinders];   // passes from here began after UnRegister returned
    boost::weak_ptr<NumberedHandler> handler;
  };
  struct Find {
    std::uint64_t pass;
    int slot;
    int number;  // -1: none found
  };
  std::atomic<std::uint64_t> begun[kFinders], ended[kFinders];
  for (int f = 0; f < kFinders; ++f) {
    begun[f].store(0);
    ended[f].store(0);
  }
  const auto nameOf = [](int slot) { return "racing" + std::to_string(slot); };
  for (int slot = 0; slot < kChangers * kNames; ++slot)
    mNames.push_back(nameOf(slot));

  std::vector<Registration> registrations[kChangers];  // index: the handler's number / kChangers
  std::vector<Find> finds[kFinders];
  std::atomic<int> changing{kChangers};
  std::atomic<bool> release{false};
  std::atomic<int> parkedFinders{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kChangers; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(seed + static_cast<unsigned>(c));
      std::vector<int> registered(kNames, -1);  // the index in registrations[c], or -1
      for (int change = 0; change < kChanges; ++change) {
        const int own = static_cast<int>(random() % kNames);
        const int slot = c * kNames + own;
        const std::string name = nameOf(slot);
        if (registered[own] < 0) {
          const int index = static_cast<int>(registrations[c].size());
          auto handler = boost::make_shared<NumberedHandler>(index * kChangers + c);
          Registration registration;
          registration.slot = slot;
          registration.handler = handler;
          mRegistrar->Register(name.c_str(), std::move(handler));
          for (int f = 0; f < kFinders; ++f) {
            registration.from[f] = begun[f].load() + 1;
            registration.until[f] = registration.gone[f] = kNever;
          }
          registrations[c].push_back(registration);
          registered[own] = index;
        } else {
          Registration& registration = registrations[c][static_cast<std::size_t>(registered[own])];
          for (int f = 0; f < kFinders; ++f)
            registration.until[f] = ended[f].load();
          mRegistrar->UnRegister(name.c_str());
          for (int f = 0; f < kFinders; ++f)
            registration.gone[f] = begun[f].load() + 1;
          registered[own] = -1;
        }
      }
      changing.fetch_sub(1);
    });
  }
  for (int f = 0; f < kFinders; ++f) {
    threads.emplace_back([&, f] {
      std::mt19937 random(seed + 100 + static_cast<unsigned>(f));
      finds[f].reserve(kLogged);
      while (changing.load() != 0) {
        const int slot = static_cast<int>(random() % (kChangers * kNames));
        const std::uint64_t pass = begun[f].fetch_add(1) + 1;
        const ConstHandlerPtr found = mRegistrar->Find(nameOf(slot));
        ended[f].store(pass);
        if (finds[f].size() < kLogged)
          finds[f].push_back(
              {pass, slot, found ? static_cast<const NumberedHandler&>(*found).mNumber : -1});
      }
      // Stays alive, with the thread's copy of the table (and no handler
      // found), until looked at.
      parkedFinders.fetch_add(1);
      while (!release.load())
        std::this_thread::yield();
    });
  }
  for (int c = 0; c < kChangers; ++c)
    threads[static_cast<std::size_t>(c)].join();
  while (parkedFinders.load() != kFinders)
    std::this_thread::yield();  // a finder's last find may still hold its handler

  int stillRegistered = 0, alive = 0;
  for (const auto& own : registrations) {
    for (const Registration& registration : own) {
      stillRegistered += registration.gone[0] == kNever ? 1 : 0;
      alive += registration.handler.expired() ? 0 : 1;
    }
  }
  EXPECT_EQ(stillRegistered, alive);  // the finders' copies keep no other alive
  release.store(true);
  for (std::size_t t = kChangers; t < threads.size(); ++t)
    threads[t].join();

  // A slot's registrations are its changer's, one after another in time.
  int missed = 0, late = 0;
  for (int f = 0; f < kFinders; ++f) {
    for (const Find& find : finds[f]) {
      const int c = find.slot / kNames;
      const auto& own = registrations[c];
      if (find.number >= 0 &&
          find.pass >= registrations[find.number % kChangers]
                                    [static_cast<std::size_t>(find.number / kChangers)]
                                        .gone[f])
        ++late;
      // The last registration under the slot that was there when the find began.
      const Registration* last = nullptr;
      for (const Registration& registration : own) {
        if (registration.slot == find.slot && registration.from[f] <= find.pass)
          last = &registration;
        if (registration.from[f] > find.pass)
          break;
      }
      if (last != nullptr && find.pass <= last->until[f] &&
          find.number != static_cast<int>(last - own.data()) * kChangers + c)
        ++missed;
    }
  }
  EXPECT_EQ(0, missed);
  EXPECT_EQ(0, late);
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
