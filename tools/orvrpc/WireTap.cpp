/*
 * Turns the bytes of each message into text for stderr and for the push mailbox. On the way out,
 * Send prints a decoded copy and hands the original bytes to the wrapped session. On the way in,
 * the handler decodes, prints if asked, and parses only when there is a mailbox to fill; it
 * reports no error whatever the message holds.
 */
#include "WireTap.h"

#include <cstdio>

#include "Output.h"
#include "orvcore/Unicode.h"

namespace orvrpc {

std::string DecodeWireText(const std::vector<unsigned char>& bytes) {
  if (bytes.size() >= 2 && bytes[0] == '{' && bytes[1] == 0) {
    std::u16string wide(bytes.size() / 2, u'\0');
    // Low byte first: 0x7B 0x00 becomes u'{'. An odd last byte is left out, as the size was halved
    // rounding down.
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return WithoutNULs(Narrow(wide));
  }
  return WithoutNULs(std::string(bytes.begin(), bytes.end()));
}

void PrintWire(const char* arrow, const std::string& text) {
  std::string line = std::string("orvrpc: ") + arrow + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

orvtransport::TransportError TappedSession::Send(const void* data, std::size_t length,
                                                 const orvtransport::SendCompletion& completion) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  PrintWire("->", DecodeWireText(std::vector<unsigned char>(bytes, bytes + length)));
  return mInner->Send(data, length, completion);
}

orvtransport::DataHandler ReceiveTap(bool verbose, std::shared_ptr<AnswerBox> pushes) {
  // Captured by value, so the handler shares ownership of the mailbox and keeps it alive.
  return [verbose, pushes](const orvtransport::SessionPtr&, const orvtransport::BytesPtr& bytes) {
    if (!bytes)
      return orvtransport::TransportError_kNone;
    std::string text = DecodeWireText(*bytes);
    if (verbose)
      PrintWire("<-", text);
    if (!pushes)
      return orvtransport::TransportError_kNone;
    // A push as the client tells it apart: "push" and neither "id" nor "xid".
    orvcore::JSONValue message = orvcore::serialization::JSONParse(text);
    using orvcore::serialization::ObjectHasProperty;
    // The object test comes first, so a message that is no JSON object is passed over.
    if (orvcore::AsObject(message) != nullptr && ObjectHasProperty(message, "push") &&
        !ObjectHasProperty(message, "id") && !ObjectHasProperty(message, "xid")) {
      Answer answer;
      answer.mKind = Answer::Kind_kPush;
      answer.mValue = message;
      pushes->Post(std::move(answer));
    }
    return orvtransport::TransportError_kNone;
  };
}

}  // namespace orvrpc
