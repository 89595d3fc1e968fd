// The server's receive path: an RPCServer with a few handlers takes the
// input's messages (split at 0x1E bytes) on one session, then one more "id"
// request, which must still be answered exactly once. Nothing a peer sends
// may end the process or keep a later request from its answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "orvmarshal/RPCServer.h"
#include "support/DemoHandlers.h"
#include "support/FakeServer.h"
#include "support/FuzzCheck.h"
#include "support/RecordingSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvfuzz::RegisterDemoHandlers();
  auto transportServer = boost::make_shared<orvtest::FakeServer>();
  auto session = orvtest::MakeRecordingSession(7, "fuzz:peer");
  {
    orvmarshal::RPCServer server(transportServer, u"fuzz-server");
    transportServer->Start(session);
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= size; ++i) {
      if (i == size || data[i] == 0x1E) {
        transportServer->Deliver(session, data + begin, i - begin);
        begin = i + 1;
      }
    }
    const std::size_t sentBefore = session->Sent().size();
    const std::string last = "{\"id\":1,\"method\":\"echo\",\"params\":[\"last\"]}";
    transportServer->Deliver(session, reinterpret_cast<const unsigned char*>(last.c_str()),
                             last.size() + 1);
    const std::vector<std::string> sent = session->SentTexts();
    FUZZ_CHECK(sent.size() == sentBefore + 1, "the last request got no answer, or more than one");
    FUZZ_CHECK(sent.back() == "{\"id\":1,\"result\":\"last\"}", "the last answer is wrong");
    transportServer->Close(session);
  }
  return 0;
}
