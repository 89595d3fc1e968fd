// The client's receive path. The input is a program: each byte picks a step
// (send an "id" or "xid" request, answer one with a result or an error,
// cancel, complete, or deliver raw bytes that follow), and the client over a
// recording session carries it out on this thread. Then the session closes
// and the client is destroyed. Checked throughout: an "id" request is called
// back at most once and, unless the host cancelled it, exactly once by the
// end; an answer to a live request calls back exactly once; nothing is called
// back after a cancel or a CompleteRequestEx that returned true, nor after
// the client is gone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/RPCClient.h"
#include "support/FuzzCheck.h"
#include "support/RecordingSession.h"

namespace {

// What the host knows of one request; shared with its callbacks.
struct Request {
  bool ex = false;
  bool ended = false;  // cancelled or completed by the host (the call returned true)
  int callbacks = 0;
  int callbacksAtEnd = 0;
};

struct Ledger {
  std::map<std::int64_t, Request> requests;
  std::vector<std::int64_t> order;  // request IDs in the order sent
  bool clientGone = false;

  void Called(std::int64_t id, bool ex) {
    FUZZ_CHECK(!clientGone, "a callback after the client was destroyed");
    auto found = requests.find(id);
    FUZZ_CHECK(found != requests.end(), "a callback for a request never sent");
    Request& request = found->second;
    FUZZ_CHECK(request.ex == ex, "a callback of the other kind");
    FUZZ_CHECK(!request.ended, "a callback after the host ended the request");
    ++request.callbacks;
    FUZZ_CHECK(ex || request.callbacks == 1, "an \"id\" request was called back twice");
  }
};

// Reads the program's bytes; 0 once they run out.
class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
  bool More() const { return mPos < mSize; }
  std::uint8_t Byte() { return mPos < mSize ? mData[mPos++] : 0; }
  std::string Bytes(std::size_t count) {
    const std::size_t take = std::min(count, mSize - mPos);
    std::string out(reinterpret_cast<const char*>(mData + mPos), take);
    mPos += take;
    return out;
  }

 private:
  const std::uint8_t* mData;
  std::size_t mSize;
  std::size_t mPos = 0;
};

orvcore::JSONValue Call() {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("work"));
  orvcore::serialization::AddToObject(*message, "params", orvcore::MakeArray());
  return message;
}

std::int64_t SentID(const orvcore::JSONValue& message, const char* key) {
  const orvcore::JSONValue id = orvcore::serialization::GetVariantInObject(message, key);
  const std::int64_t* value = id ? boost::any_cast<std::int64_t>(id.get()) : nullptr;
  return value == nullptr ? 0 : *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ledger = std::make_shared<Ledger>();
  auto session = orvtest::MakeRecordingSession(3, "fuzz:client");
  std::unique_ptr<orvmarshal::RPCClient> client(new orvmarshal::RPCClient(session, u"fuzz-client"));
  Program program(data, size);

  // The request picked by the next byte among those sent, or 0 when none.
  auto pick = [&]() -> std::int64_t {
    const std::uint8_t byte = program.Byte();
    return ledger->order.empty() ? 0 : ledger->order[byte % ledger->order.size()];
  };
  auto live = [&](std::int64_t id) {
    const Request& request = ledger->requests[id];
    return !request.ended && (request.ex || request.callbacks == 0);
  };
  // Delivers an answer and checks that a live request was called back once.
  auto answer = [&](std::int64_t id, const std::string& text) {
    const bool wasLive = live(id);
    const int before = ledger->requests[id].callbacks;
    session->Deliver(text);
    if (wasLive)
      FUZZ_CHECK(ledger->requests[id].callbacks == before + 1, "an answer was not called back once");
  };

  while (program.More()) {
    switch (program.Byte() % 9) {
      case 0: {  // an "id" request
        orvcore::JSONValue message = Call();
        std::weak_ptr<Ledger> weak = ledger;
        client->SendRequest(
            message,
            [weak](const orvcore::JSONValue&, std::int64_t id) {
              if (auto l = weak.lock()) l->Called(id, false);
            },
            [weak](std::int32_t, const std::u16string&, std::int64_t id) {
              if (auto l = weak.lock()) l->Called(id, false);
            });
        const std::int64_t id = SentID(message, "id");
        FUZZ_CHECK(id != 0 && ledger->requests.count(id) == 0, "a request ID was not new");
        ledger->requests[id].ex = false;
        ledger->order.push_back(id);
        break;
      }
      case 1: {  // an "xid" request
        orvcore::JSONValue message = Call();
        std::weak_ptr<Ledger> weak = ledger;
        client->SendRequestEx(
            message,
            [weak](std::int64_t id, const orvcore::JSONValue&) {
              if (auto l = weak.lock()) l->Called(id, true);
            },
            [weak](std::int64_t id, std::int32_t, const std::u16string&) {
              if (auto l = weak.lock()) l->Called(id, true);
            });
        const std::int64_t id = SentID(message, "xid");
        FUZZ_CHECK(id != 0 && ledger->requests.count(id) == 0, "a request ID was not new");
        ledger->requests[id].ex = true;
        ledger->order.push_back(id);
        break;
      }
      case 2:
      case 3: {  // a result or an error for a request, of its kind
        const bool error = program.Byte() & 1;
        const std::int64_t id = pick();
        if (id == 0)
          break;
        const std::string key = ledger->requests[id].ex ? "xid" : "id";
        answer(id, "{\"" + key + "\":" + std::to_string(id) +
                       (error ? ",\"error\":{\"code\":-7,\"message\":\"no\"}}" : ",\"result\":[1]}"));
        break;
      }
      case 4:
      case 5: {  // a cancel of either kind
        const bool nested = program.Byte() & 1;
        const std::int64_t id = pick();
        if (id == 0)
          break;
        Request& request = ledger->requests[id];
        const bool wasLive = live(id);
        const bool cancelled = request.ex ? client->CancelRequestEx(id, nested)
                                          : client->CancelRequest(id, nested);
        FUZZ_CHECK(cancelled == wasLive, "a cancel disagrees with what is pending");
        if (cancelled)
          request.ended = true;
        break;
      }
      case 6: {  // CompleteRequestEx
        const std::int64_t id = pick();
        if (id == 0)
          break;
        Request& request = ledger->requests[id];
        const bool wasLive = request.ex && live(id);
        const bool completed = client->CompleteRequestEx(id);
        FUZZ_CHECK(completed == wasLive, "a complete disagrees with what is pending");
        if (completed)
          request.ended = true;
        break;
      }
      default: {  // raw bytes from the peer: anything, answers included
        const std::size_t length = program.Byte() % 80;
        const std::string raw = program.Bytes(length);
        session->DeliverBytes(boost::make_shared<std::vector<unsigned char> >(raw.begin(), raw.end()));
        break;
      }
    }
  }

  session->Close();
  for (auto& entry : ledger->requests) {
    Request& request = entry.second;
    if (!request.ex && !request.ended)
      FUZZ_CHECK(request.callbacks == 1, "an \"id\" request did not end exactly once at the close");
    request.callbacksAtEnd = request.callbacks;
  }
  client.reset();
  ledger->clientGone = true;
  session->Deliver("{\"id\":2,\"result\":0}");
  for (const auto& entry : ledger->requests)
    FUZZ_CHECK(entry.second.callbacks == entry.second.callbacksAtEnd, "a callback after the end");
  return 0;
}
