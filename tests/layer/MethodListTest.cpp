/*
 * Fills the shared MessageRegistrar with handlers of several kinds and checks the method list
 * derived from it. One case asks for the list as a peer would, through an RPCServer on a loopback
 * pair, and compares the whole answer; the other reads the descriptions directly and then
 * terminates the registrar. Since the registrar outlives a single case, the fixture registers its
 * names before each one and removes them afterwards, unless the case has terminated it.
 */
#include "orvmarshal/MethodList.h"

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/RPCServer.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"

namespace {

using orvmarshal::MessageRegistrar;
using orvmarshal::MethodKind;
using orvmarshal::MethodListHandler;

// A request handler that declares it answers "xid" requests.
class StreamHandler : public orvtest::TestHandler, public orvmarshal::MethodKindSource {
 public:
  StreamHandler() : orvtest::TestHandler(1) {}
  // The list takes the kind from here and shows it as "xid"; the plain TestHandlers show as
  // "request" or "notification".
  MethodKind GetMethodKind() const override { return orvmarshal::MethodKind_kRequestEx; }
};

class MethodList : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageRegistrar* registrar = MessageRegistrar::Instance();
    registrar->Register("add", boost::make_shared<orvtest::TestHandler>(2));
    registrar->Register("count", boost::make_shared<StreamHandler>());
    registrar->Register("note", boost::make_shared<orvtest::TestHandler>(1, true));
    // The byte 0xff never occurs in valid UTF-8. The list must replace it with U+FFFD and escape
    // the quote and newline.
    registrar->Register("we\"ird\n\xff", boost::make_shared<orvtest::TestHandler>(0));
    // mKind is left at its default, and the entry is listed as "push".
    orvmarshal::MethodDescription tick;
    tick.mName = "tick";
    tick.mParameterCount = 1;
    // The list handler is registered like any other, so it lists itself, with 0 parameters.
    registrar->Register(orvmarshal::kMethodListName,
                        boost::make_shared<MethodListHandler>(
                            std::vector<orvmarshal::MethodDescription>{tick}));
  }
  void TearDown() override {
    MessageRegistrar* registrar = MessageRegistrar::Instance();
    if (registrar == nullptr)
      return;  // terminated by the case
    // These names must match those in SetUp, or a handler stays registered for later tests.
    for (const char* name : {"add", "count", "note", "we\"ird\n\xff", orvmarshal::kMethodListName})
      registrar->UnRegister(name);
  }
};

// The answer a peer gets: every method in name order with its count and kind,
// then the declared pushes; a name that is not valid UTF-8 or holds quotes
// cannot break the answer's text.
TEST_F(MethodList, APeerGetsEveryRegisteredMethodWithItsCountAndKindThenThePushes) {
  // Declared before the server, so it is destroyed after it.
  orvtest::LoopbackPair pair;
  orvmarshal::RPCServer server(pair.Server(), u"listed");
  auto client = pair.Connect();
  std::string answer = client->RoundTrip(
      "{\"id\":7,\"method\":\"orvmarshal.methods\",\"params\":[]}");
  // "tick" sorts before "we\"ird" but comes last, because pushes follow the methods and are not
  // merged into their order.
  EXPECT_EQ(answer,
            "{\"id\":7,\"result\":["
            "{\"kind\":\"request\",\"name\":\"add\",\"params\":2},"
            "{\"kind\":\"xid\",\"name\":\"count\",\"params\":1},"
            "{\"kind\":\"notification\",\"name\":\"note\",\"params\":1},"
            "{\"kind\":\"request\",\"name\":\"orvmarshal.methods\",\"params\":0},"
            "{\"kind\":\"request\",\"name\":\"we\\\"ird\\n\\ufffd\",\"params\":0},"
            "{\"kind\":\"push\",\"name\":\"tick\",\"params\":1}]}");
  EXPECT_NE(orvcore::serialization::JSONParse(answer), nullptr);

  // Parameters are refused like those of any method: the list reads nothing.
  std::string refused =
      client->RoundTrip("{\"id\":8,\"method\":\"orvmarshal.methods\",\"params\":[\"add\"]}");
  // One argument against a declared count of 0 is refused.
  EXPECT_NE(refused.find("-10003"), std::string::npos) << refused;
}

TEST_F(MethodList, TheListFollowsTheRegistrarAndIsEmptyOfMethodsAfterTermination) {
  MessageRegistrar::Instance()->UnRegister("add");
  auto methods = orvmarshal::DescribeMethods(*MessageRegistrar::Instance());
  // Five names less "add" leaves four; the push "tick" is not counted because it belongs to the
  // handler, not the registrar.
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods[0].mName, "count");
  EXPECT_EQ(methods[0].mKind, orvmarshal::MethodKind_kRequestEx);

  // Made while methods are still registered, so the empty list below shows that MakeList looks at
  // the registrar when called, not at construction.
  MethodListHandler handler;
  MessageRegistrar::TerminateInstance();
  orvcore::JSONValue list = handler.MakeList();
  // The result must be an empty array, not null or an absent value.
  ASSERT_NE(orvcore::AsArray(list), nullptr);
  EXPECT_TRUE(orvcore::AsArray(list)->empty());
}

}  // namespace
