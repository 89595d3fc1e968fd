// The message envelope: the byte form of a message on the wire and the reads
// of the members that route it.
#include "detail/Envelope.h"

#include <cstring>
#include <stdexcept>

#include "orvcore/Unicode.h"

namespace orvmarshal {
namespace detail {

using orvcore::JSONValue;
using orvcore::Utf8String;

// The member look-up of the core library, which scans a small object member
// by member.
const JSONValue* FindMemberPointer(const JSONValue& value, const char* key) {
  return orvcore::serialization::FindMember(value, key);
}

const JSONValue& FindMemberOrEmpty(const JSONValue& value, const char* key) {
  static const JSONValue kEmpty;
  const JSONValue* member = FindMemberPointer(value, key);
  return member != nullptr ? *member : kEmpty;
}

namespace {

// Objects of up to this many members are read in one pass over them (as the
// core library's look-up scans them).
const std::size_t kScannedMemberCount = 8;

// The value of the member under key, or null when it is absent or holds an
// empty pointer. No count on the member's pointer is taken for a read that
// ends here.
const boost::any* FindMember(const JSONValue& value, const char* key) {
  const JSONValue* member = FindMemberPointer(value, key);
  return member == nullptr ? nullptr : member->get();
}

// A member looked for: its key, the key's length, and where its place goes.
struct Wanted {
  const char* key;
  std::size_t length;
  const JSONValue** place;
};

// Sets each wanted member's place to the member in message (left null when
// absent): one pass over an object's few members, the lengths compared
// first; a look-up of each key in a larger one.
template <std::size_t N>
void FindWanted(const JSONValue& message, const Wanted (&wanted)[N]) {
  const orvcore::JSONObject* members = orvcore::AsObject(message);
  if (members == nullptr)
    return;
  if (members->size() > kScannedMemberCount) {
    for (const Wanted& one : wanted)
      *one.place = FindMemberPointer(message, one.key);
    return;
  }
  for (const orvcore::JSONObject::value_type& member : *members) {
    const Utf8String& key = member.first;
    for (const Wanted& one : wanted) {
      if (key.size() == one.length && std::memcmp(key.data(), one.key, one.length) == 0) {
        *one.place = &member.second;
        break;
      }
    }
  }
}

}  // namespace

bool SendText(const orvtransport::SessionPtr& session, const Utf8String& text) {
  if (!session)
    return false;
  // c_str() ends in the NUL that travels with the text.
  return SendResult(session,
                    session->Send(text.c_str(), text.size() + 1, orvtransport::SendCompletion()));
}

bool SendResult(const orvtransport::SessionPtr& session, orvtransport::TransportError result) {
  if (result != orvtransport::TransportError_kNone) {
    session->Disconnect();
    return false;
  }
  return true;
}

Utf8String DecodeReceivedText(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < 2)
    return Utf8String();
  if (bytes[0] == 0x7B && bytes[1] == 0x00) {
    // UTF-16 little-endian; an odd last byte is not part of any code unit.
    const std::size_t count = bytes.size() / 2;
    std::u16string wide(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
      wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return orvcore::utility::UTF16to8(wide);
  }
  // Room after the text lets the parser read it where it is.
  Utf8String text;
  text.reserve(bytes.size() + orvcore::serialization::kParsePadding);
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text;
}

std::int64_t ReadIntegerMember(const JSONValue* member) {
  if (member == nullptr || !*member)
    return 0;
  if (const std::int64_t* value = boost::any_cast<std::int64_t>(member->get()))
    return *value;
  if (const std::uint64_t* value = boost::any_cast<std::uint64_t>(member->get()))
    return static_cast<std::int64_t>(*value);  // the same 64 bits, read as signed
  throw boost::bad_any_cast();
}

std::int64_t ReadInteger(const JSONValue& message, const char* key) {
  return ReadIntegerMember(FindMemberPointer(message, key));
}

Utf8String ReadMethod(const JSONValue& message) {
  return ReadMethodMember(FindMemberPointer(message, "method"));
}

const Utf8String& ReadMethodMember(const JSONValue* member) {
  static const Utf8String kNoMethod;
  if (member == nullptr || !*member)
    return kNoMethod;
  return boost::any_cast<const Utf8String&>(**member);
}

const orvcore::JSONArray& ReadParams(const JSONValue& message) {
  return ReadParamsMember(FindMemberPointer(message, "params"));
}

const orvcore::JSONArray& ReadParamsMember(const JSONValue* member) {
  if (member == nullptr || !*member)
    throw std::runtime_error("The message has no \"params\" member");
  // The array lives in the message object, which outlives this reference.
  return boost::any_cast<const orvcore::JSONArray&>(**member);
}

std::u16string ReadWideString(const JSONValue& object, const char* key) {
  const boost::any* member = FindMember(object, key);
  if (member == nullptr)
    return std::u16string();
  return orvcore::utility::UTF8to16(boost::any_cast<const Utf8String&>(*member), nullptr, nullptr);
}

ServerMessageKind ClassifyServerMessage(const JSONValue& message) {
  return ClassifyServerMessage(FindServerMessageMembers(message));
}

ServerMessageMembers FindServerMessageMembers(const JSONValue& message) {
  ServerMessageMembers found;
  const Wanted wanted[] = {{"id", 2, &found.mID},
                           {"xid", 3, &found.mXid},
                           {"method", 6, &found.mMethod},
                           {"params", 6, &found.mParams},
                           {"deadline", 8, &found.mDeadline}};
  FindWanted(message, wanted);
  return found;
}

ServerMessageKind ClassifyServerMessage(const ServerMessageMembers& members) {
  if (members.mID != nullptr)
    return ServerMessageKind_kRequest;
  if (members.mXid != nullptr)
    return ServerMessageKind_kRequestEx;
  return ServerMessageKind_kNotification;
}

ClientMessageKind ClassifyClientMessage(const JSONValue& message) {
  return ClassifyClientMessage(FindClientMessageMembers(message));
}

ClientMessageMembers FindClientMessageMembers(const JSONValue& message) {
  ClientMessageMembers found;
  const Wanted wanted[] = {{"id", 2, &found.mID},
                           {"xid", 3, &found.mXid},
                           {"push", 4, &found.mPush},
                           {"result", 6, &found.mResult},
                           {"error", 5, &found.mError}};
  FindWanted(message, wanted);
  return found;
}

ClientMessageKind ClassifyClientMessage(const ClientMessageMembers& members) {
  if (members.mID != nullptr)
    return ClientMessageKind_kResponse;
  if (members.mXid != nullptr)
    return ClientMessageKind_kResponseEx;
  if (members.mPush != nullptr)
    return ClientMessageKind_kPush;
  return ClientMessageKind_kUnrecognized;
}

}  // namespace detail
}  // namespace orvmarshal
