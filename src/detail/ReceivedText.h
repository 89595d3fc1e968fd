// ReceivedText — one received message: its bytes, parsed where they are,
// and its text (DecodeReceivedText), made only when first asked for. The
// text is needed only for a traffic-log record that is written and for an
// error answer's "originalRequest", so most messages are never copied.
//
// Made by a receive path and shared, read-only, with the Responder of its
// request, whose copies may ask for the text on any thread: the first Text()
// decodes it under a once-flag, later ones read what it made. Raises nothing
// but for want of memory.
#pragma once

#include <mutex>

#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {
namespace detail {

class ReceivedText {
 public:
  // A message's bytes (null reads as no bytes).
  explicit ReceivedText(orvtransport::BytesPtr bytes);
  // A text at hand: shared, or borrowed (it must outlive this object).
  explicit ReceivedText(boost::shared_ptr<const orvcore::Utf8String> text);
  explicit ReceivedText(const orvcore::Utf8String& borrowed);
  ReceivedText(const ReceivedText&) = delete;
  ReceivedText& operator=(const ReceivedText&) = delete;

  // The message's JSON value, as JSONParse makes it of Text(): UTF-8 bytes
  // are parsed in place, without making the text. Payload_kKeptBuffer: a
  // large message's payload string is written into a kept message buffer
  // (orvtransport::MessageBuffers) that it fills, instead of fresh pages:
  // for a client's answers, since the buffer its large request went out in
  // is free by then (it would otherwise hold that buffer, the answer's bytes
  // and the answer's string at once).
  enum Payload { Payload_kOwnBuffer, Payload_kKeptBuffer };
  orvcore::JSONValue Parse(Payload payload = Payload_kOwnBuffer) const;
  const orvcore::Utf8String& Text() const;

 private:
  const orvtransport::BytesPtr mBytes;
  const boost::shared_ptr<const orvcore::Utf8String> mShared;
  const orvcore::Utf8String* const mGiven;  // the text when given, else null
  mutable std::once_flag mDecoded;
  mutable orvcore::Utf8String mText;  // written once, under mDecoded
};

}  // namespace detail
}  // namespace orvmarshal
