// Access rules and the caller's PeerInfo in function handlers, in one
// process: the subject matcher, what each rule admits, functions that take
// the PeerInfo, refused calls of every kind (answered, traced, never run),
// the method list per peer; Call<void> and endpoint names in UTF-8.
#include "orvmarshal/Access.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvcore/Trace.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvmarshal/Stream.h"
#include "support/ClientCallbacks.h"
#include "support/ServedClient.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::AccessRule;
using orvmarshal::Call;
using orvmarshal::ToText;
using orvtransport::PeerInfo;
namespace access = orvmarshal::access;

// ---- the subject matcher ----

TEST(SubjectPattern, MatchesAttributeForAttributeWithStarsInsideOne) {
  // Split at its unescaped commas this is three pieces: "CN=alice\,O=Example", "L=Zürich+OU=Ops"
  // and "O=Example". The '+' in the middle piece joins two attributes, so there are four in all.
  const std::string alice = "CN=alice\\,O=Example,L=Z\xc3\xbcrich+OU=Ops,O=Example";
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  // Each pattern has to cover its whole subject, and a '*' stays inside one attribute, stopping at
  // ',' and '+' but running over other text. In the long "CN=aaa...c" case there is no final b, so
  // a matcher that tries every split of the three inner "a*" parts would need very many steps to
  // say false.
  const Case cases[] = {
      {"CN=client", "CN=client", true},
      {"CN=client", "CN=Client", false},  // exact: case counts
      {"CN=client", "CN=client,O=Example", false},  // the pattern covers the whole subject
      {"CN=*", "CN=client", true},
      {"CN=*", "CN=client,O=Example", false},  // '*' never spans the ',' between attributes
      {"CN=*,O=Example", "CN=client,O=Example", true},
      {"CN=*,O=Example", "CN=client,O=Other", false},
      {"CN=*,O=Example", alice, false},  // the escaped comma is inside CN: four attributes
      {"CN=alice\\,O=Example,L=*+OU=Ops,O=Example", alice, true},
      {"CN=alice\\,O=Example,L=*,OU=Ops,O=Example", alice, false},  // '+' is not ','
      {"CN=*\\,O=Example,*+*,O=Example", alice, true},
      {"CN=a*e\\,*,*+OU=Ops,O=Example", alice, true},
      {"CN=*a*a*a*b", "CN=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
      {"CN=*", "", false},  // no certificate matches nothing
      {"*", "", false},
      {"CN=", "CN=", true},
  };
  // The streamed pattern and subject tell which row failed, as all rows share one check.
  for (const Case& c : cases)
    EXPECT_EQ(c.matches, orvmarshal::MatchSubjectPattern(c.pattern, c.subject))
        << c.pattern << " ~ " << c.subject;
}

// ---- what each rule admits ----

PeerInfo UnixPeer(std::uint32_t uid, std::uint32_t gid) {
  // The address and the certificate subject stay unset, so a subject rule has nothing to match in
  // this peer.
  PeerInfo peer;
  peer.uid = uid;
  peer.gid = gid;
  peer.pid = 4242;
  return peer;
}

// The uid, gid and pid stay unset. The "uids: no uid" case below uses that: Uids({0}) must refuse
// this peer, so a missing uid may not be read as uid 0.
PeerInfo TlsPeer(const std::string& subject) {
  PeerInfo peer;
  peer.address = "127.0.0.1:40123";
  peer.certificateSubject = subject;
  return peer;
}

TEST(AccessRules, EachRuleAdmitsWhatItSaysAndNothingElse) {
  const std::uint32_t self = static_cast<std::uint32_t>(::geteuid());
  // Any uid but our own will do; it is only compared, so no such user needs to exist.
  const std::uint32_t other = self + 1;
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void, not bool.
  const AccessRule throwing =
      access::If([](const PeerInfo&) -> bool { throw std::runtime_error("cannot tell"); });
  struct Case {
    const char* name;
    AccessRule rule;
    PeerInfo peer;
    bool admits;
  };
  // The refused uid and gid rows carry the listed number in the other field (uid 8 with gid 7, uid
  // 5 with gid 6), so a rule that mixed up the two would admit them. A predicate that throws
  // counts as "no" for its own part only: joined by || with a gid rule that fits, the peer is
  // still admitted. Uids({}) admits nobody, so combining it with the open rule gives true for ||
  // and false for &&.
  const Case cases[] = {
      {"open", AccessRule(), PeerInfo(), true},
      {"same user: self", access::SameUser(), UnixPeer(self, 5), true},
      {"same user: other", access::SameUser(), UnixPeer(other, 5), false},
      {"same user: tls peer", access::SameUser(), TlsPeer("CN=client"), false},
      {"same user: nothing known", access::SameUser(), PeerInfo(), false},
      {"uids: in", access::Uids({other, 7}), UnixPeer(7, 5), true},
      {"uids: out", access::Uids({other, 7}), UnixPeer(8, 7), false},
      {"uids: no uid", access::Uids({0}), TlsPeer("CN=client"), false},
      {"gids: in", access::Gids({5}), UnixPeer(other, 5), true},
      {"gids: out", access::Gids({5}), UnixPeer(5, 6), false},
      {"subject: in", access::CertificateSubject("CN=*"), TlsPeer("CN=client"), true},
      {"subject: out", access::CertificateSubject("CN=*"), TlsPeer("CN=a,O=b"), false},
      {"subject: unix peer", access::CertificateSubject("CN=*"), UnixPeer(self, 5), false},
      {"predicate", access::If([](const PeerInfo& p) { return p.pid == 4242; }),
       UnixPeer(other, 5), true},
      {"predicate that throws", throwing, UnixPeer(self, 5), false},
      {"or: first", access::SameUser() || access::Gids({5}), UnixPeer(self, 9), true},
      {"or: second", access::SameUser() || access::Gids({5}), UnixPeer(other, 5), true},
      {"or: neither", access::SameUser() || access::Gids({5}), UnixPeer(other, 9), false},
      {"or: a throw does not decide", throwing || access::Gids({5}), UnixPeer(other, 5), true},
      {"and: both", access::SameUser() && access::Gids({5}), UnixPeer(self, 5), true},
      {"and: one", access::SameUser() && access::Gids({5}), UnixPeer(self, 9), false},
      {"or with open", AccessRule() || access::Uids({}), UnixPeer(other, 5), true},
      {"and with open", AccessRule() && access::Uids({}), UnixPeer(other, 5), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.admits, c.rule.Admits(c.peer)) << c.name;

  // The list is described sorted and without repeats: 1000, 7, 0, 7 becomes 0, 7, 1000. The
  // refusal traces checked further down contain this same text.
  EXPECT_EQ("uid in {0, 7, 1000}", access::Uids({1000, 7, 0, 7}).Describe());
  EXPECT_EQ("(same user as the server) or (gid in {5})",
            (access::SameUser() || access::Gids({5})).Describe());
  // A bad rule fails where it is built, not at the first call it would have to judge: here a
  // pattern without "attribute=" and an empty predicate.
  EXPECT_THROW(access::CertificateSubject("client"), std::invalid_argument);
  EXPECT_THROW(access::If(AccessRule::Predicate()), std::invalid_argument);
  // Only known fields are written, so the two kinds of peer share no field in their text, and a
  // peer with none gets words instead of an empty string.
  EXPECT_EQ("uid=1 gid=5 pid=4242", orvmarshal::DescribePeer(UnixPeer(1, 5)));
  EXPECT_EQ("address=127.0.0.1:40123 subject=CN=x", orvmarshal::DescribePeer(TlsPeer("CN=x")));
  EXPECT_EQ("nothing known", orvmarshal::DescribePeer(PeerInfo()));
}

// ---- function handlers over the loopback transport ----

class PeerFunctions : public orvtest::ServedClient {
 protected:
  // The error a call raises, or an RPCError with code 0 when it returned.
  orvmarshal::RPCError ErrorOf(const std::string& method, const orvmarshal::Params& params) {
    try {
      // The untyped Call converts nothing, so a result of any kind counts as success here. A
      // TimeoutError is not an RPCError and passes through to the test.
      Call(mClient, method, params, 5s);
    } catch (const orvmarshal::RPCError& error) {
      return error;
    }
    return orvmarshal::RPCError(0, "no error", method, "");
  }
  // Asks over the connection, so the answer is what the server shows to this client's peer, not
  // the registrar's full content. RegisterMethodList() has to come first, or the call ends in an
  // error. The map sorts by name, which the comparison of names in the list test relies on.
  std::map<std::string, std::uint32_t> Listed() {
    std::map<std::string, std::uint32_t> listed;
    const orvcore::JSONValue list = Call(mClient, orvmarshal::kMethodListName, {}, 5s);
    for (const orvcore::JSONValue& item : *orvcore::AsArray(list))
      listed[orvmarshal::GetAs<std::string>(item, "name")] =
          orvmarshal::GetAs<std::uint32_t>(item, "params");
    return listed;
  }
  void RegisterMethodList() {
    Register(orvmarshal::kMethodListName, boost::make_shared<orvmarshal::MethodListHandler>());
  }
};

// Client and server share this process, so the peer a handler sees is the process itself. The text
// has to follow DescribePeer's format, because the tests compare the two directly.
std::string Self() {
  return "uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid()) +
         " pid=" + std::to_string(::getpid());
}

TEST_F(PeerFunctions, AFunctionMayTakeTheCallersPeerInfoFirstAndItIsNotAParameter) {
  std::atomic<int> noted{0};
  orvmarshal::RegisterFunction("whoami", [](const PeerInfo& peer) {
    return orvmarshal::DescribePeer(peer);
  });
  // The factor makes the peer visible in the result: 3 gives 6 with a pid, and would give 0
  // without one.
  orvmarshal::RegisterFunction("scaled", [](const PeerInfo& peer, std::int64_t n) {
    return n * (peer.pid ? 2 : 0);
  });
  // With a StreamWriter the PeerInfo comes second, after the writer; the JSON parameters follow
  // both.
  orvmarshal::RegisterFunction("streamed", [](orvmarshal::StreamWriter out, const PeerInfo& peer,
                                              std::int64_t n) {
    out.Write(orvmarshal::DescribePeer(peer));
    out.Write(n);
  });
  // A notification has no answer to inspect, so the handler counts n only if the peer is this
  // process. Reaching 5 then proves both the delivery and the right peer.
  orvmarshal::RegisterNotification("noted", [&noted](const PeerInfo& peer, std::int64_t n) {
    if (peer.pid == ::getpid())
      noted += static_cast<int>(n);
  });
  // The handlers stay registered after this loop: the calls below still reach them.
  for (const char* name : {"whoami", "scaled", "streamed", "noted"})
    Forget(name);
  RegisterMethodList();

  EXPECT_EQ(Self(), Call<std::string>(mClient, "whoami", {}, 5s));
  EXPECT_EQ(6, Call<std::int64_t>(mClient, "scaled", {3}, 5s));
  std::mutex mutex;
  std::vector<std::string> answers;  // under mutex
  orvmarshal::StreamHandle stream =
      orvmarshal::Stream(mClient, "streamed", {7}, [&](const orvcore::JSONValue& answer) {
        std::lock_guard<std::mutex> lock(mutex);  // guards answers
        answers.push_back(ToText(answer));
      });
  orvmarshal::Notify(mClient, "noted", {5});
  // Neither the stream nor the notification blocks the test until it is done, so both effects are
  // polled for. The number of answers and noted have to be right at the same moment.
  EXPECT_TRUE(orvtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards answers
    return answers.size() == 2 && noted == 5;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards answers
    // ToText gives JSON text, so the description comes in quotes and the number bare. The order is
    // that of the two Write calls.
    EXPECT_EQ((std::vector<std::string>{"\"" + Self() + "\"", "7"}), answers);
  }
  // The counts are the JSON parameters only.
  const std::map<std::string, std::uint32_t> listed = Listed();
  EXPECT_EQ(0u, listed.at("whoami"));
  EXPECT_EQ(1u, listed.at("scaled"));
  // The function has three C++ parameters, but the writer and the peer are supplied by the server,
  // which leaves n.
  EXPECT_EQ(1u, listed.at("streamed"));
  EXPECT_EQ(1u, listed.at("noted"));
  // The count check uses the same number as the list: one parameter expected, though the lambda
  // takes two.
  EXPECT_EQ("Expected 1 parameters, got 0 , for: scaled", ErrorOf("scaled", {}).Message());
}

TEST_F(PeerFunctions, ARefusedCallIsAnsweredTracedAndNeverReachesTheFunction) {
  // Set up before any call, so that it sees the traces of all the refusals checked at the end.
  orvtest::TraceCapture traces("orvmarshal", 5);  // what the orvmarshal category traced
  const std::uint32_t other = static_cast<std::uint32_t>(::geteuid()) + 1;
  std::atomic<int> ran{0};
  // The rule names only a uid that is not ours, so every call from this process is refused. All
  // four functions share ran, so one of them running by mistake shows up whichever it is.
  orvmarshal::RegisterFunction("closed", [&ran] { return ++ran; }, access::Uids({other}));
  orvmarshal::RegisterFunction("closedStream", [&ran](orvmarshal::StreamWriter) { ++ran; },
                               access::Uids({other}));
  orvmarshal::RegisterNotification("closedNote", [&ran] { ++ran; }, access::Uids({other}));
  orvmarshal::RegisterFunction("own", [&ran] { return ++ran; }, access::SameUser());
  for (const char* name : {"closed", "closedStream", "closedNote", "own"})
    Forget(name);

  const orvmarshal::RPCError refused = ErrorOf("closed", {});
  EXPECT_EQ(orvmarshal::ErrorCode_kAccessDenied, refused.Code());
  EXPECT_EQ(-32001, refused.Code());
  EXPECT_EQ("Access denied", refused.Message());
  EXPECT_EQ("closed: Access denied (error -32001)", std::string(refused.what()));

  std::mutex mutex;
  std::vector<std::string> streamed;  // under mutex
  // A refused stream ends through the error callback. The answer callback can stay empty, since a
  // function that never runs writes nothing.
  orvmarshal::StreamHandle stream = orvmarshal::Stream(
      mClient, "closedStream", {}, [](const orvcore::JSONValue&) {},
      [&](const orvmarshal::RPCError& error) {
        std::lock_guard<std::mutex> lock(mutex);  // guards streamed
        streamed.push_back(std::to_string(error.Code()) + " " + error.Message());
      });
  orvmarshal::Notify(mClient, "closedNote");
  // Messages of a session are handled in order: once "own" has answered,
  // the stream and the notification were handled before it.
  EXPECT_EQ(1, Call<int>(mClient, "own", {}, 5s));
  // The order of handling settles only the server's side; the client's error callback gets a
  // bounded wait of its own.
  EXPECT_TRUE(orvtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards streamed
    return streamed.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards streamed
    EXPECT_EQ((std::vector<std::string>{"-32001 Access denied"}), streamed);
  }
  // A refused function that ran would show twice: here, and in the 1 that "own" had to return
  // above.
  EXPECT_EQ(1, ran.load());  // only "own" ran
  for (const char* name : {"closed", "closedStream", "closedNote"}) {
    // The quotes around the name belong to the search text: without them "closed" would also find
    // the lines for "closedStream" and "closedNote". The notification must leave a line too,
    // although its sender gets no answer.
    const std::vector<std::string> traced = traces.Matching("refused \"" + std::string(name) + "\"");
    ASSERT_EQ(1u, traced.size()) << name;
    // The trace names both sides of the decision: who asked, in the form of Self(), and which rule
    // would have let them in.
    EXPECT_NE(std::string::npos, traced[0].find("to " + Self() + " (allowed: uid in {" +
                                                std::to_string(other) + "})"))
        << traced[0];
  }
  EXPECT_TRUE(traces.Matching("refused \"own\"").empty());
  // Without a Pusher (nobody to answer) the refusal is still safe.
  const auto handler = orvmarshal::MessageRegistrar::Instance()->Find("closedStream");
  // Stops the test here if the lookup fails, because the next statement dereferences handler.
  ASSERT_TRUE(handler);
  // The message counts as handled (true) even though it was refused and there is nobody to tell.
  EXPECT_TRUE(handler->HandleRequestEx(boost::shared_ptr<orvmarshal::Pusher>(), 9,
                                       orvcore::JSONArray()));
  EXPECT_EQ(1, ran.load());
}

TEST_F(PeerFunctions, TheMethodListShowsOnlyWhatTheAskingPeerMayCall) {
  const std::uint32_t other = static_cast<std::uint32_t>(::geteuid()) + 1;
  orvmarshal::RegisterFunction("open", [] { return 1; });
  orvmarshal::RegisterFunction("own", [] { return 1; }, access::SameUser());
  orvmarshal::RegisterFunction("others", [] { return 1; }, access::Uids({other}));
  // The loopback peer is known by uid, gid and pid only; without a certificate subject even "CN=*"
  // does not match it.
  orvmarshal::RegisterFunction("byCertificate", [] { return 1; },
                               access::CertificateSubject("CN=*"));
  // A predicate that throws refuses a call, so the method has to be missing from the list as well.
  orvmarshal::RegisterFunction("undecided", [] { return 1; }, access::If([](const PeerInfo&) -> bool {
                                 throw std::runtime_error("cannot tell");
                               }));
  for (const char* name : {"open", "own", "others", "byCertificate", "undecided"})
    Forget(name);
  // The list method is a registered method like the others and is listed too. With the five
  // functions above it makes the six that the last check expects.
  RegisterMethodList();
  std::vector<std::string> names;
  for (const auto& entry : Listed())
    names.push_back(entry.first);
  // Alphabetical because of the map in Listed(): "open", then "orvmarshal.methods", then "own".
  // The three missing ones are refused by uid, by certificate and by the throwing predicate.
  EXPECT_EQ((std::vector<std::string>{"open", "orvmarshal.methods", "own"}), names);
  // Without a peer (a host asking for itself) everything is described.
  EXPECT_EQ(6u, orvmarshal::DescribeMethods(*orvmarshal::MessageRegistrar::Instance()).size());
}

// ---- smaller things ----

TEST_F(PeerFunctions, CallOfVoidWaitsForTheAnswerAndRaisesAsCallDoes) {
  std::atomic<int> ran{0};
  orvmarshal::RegisterFunction("reset", [&ran](std::int64_t n) { ran += static_cast<int>(n); });
  Forget("reset");
  Call<void>(mClient, "reset", {4}, 5s);
  EXPECT_EQ(4, ran.load());  // answered, so it ran
  // There is no result to convert, but errors still come through: "x" is no integer, so the server
  // answers with an error. The next line does the same with a method nobody registered.
  EXPECT_THROW(Call<void>(mClient, "reset", {"x"}, 5s), orvmarshal::RPCError);
  EXPECT_THROW(Call<void>(mClient, "missing", {}, 5s), orvmarshal::RPCError);
}

TEST(EndpointNames, MayBeGivenInUtf8) {
  orvtest::LoopbackPair pair("names");
  // The two bytes c3 a9 are the UTF-8 form of U+00E9, which the UTF-16 name holds as a single
  // unit.
  orvmarshal::RPCServer server(pair.Server(), std::string("s\xc3\xa9rveur"));
  // The byte ff occurs nowhere in valid UTF-8. It becomes U+FFFD, so reading the name back gives
  // the three bytes ef bf bd and not the original one.
  orvmarshal::RPCClient client(pair.Transporter()->Connect(pair.Spec()), std::string("\xff"));
  EXPECT_EQ(u"s\u00e9rveur", server.GetName());
  EXPECT_EQ("s\xc3\xa9rveur", server.GetNameUTF8());
  EXPECT_EQ(u"\ufffd", client.GetName());  // an invalid sequence is replaced
  EXPECT_EQ("\xef\xbf\xbd", client.GetNameUTF8());
  pair.Shutdown();
}

}  // namespace
