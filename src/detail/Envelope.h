// The message envelope: sending a text with its NUL, decoding received bytes,
// reading the members that route a message, and telling kinds apart.
#pragma once

#include <cstdint>

#include "orvcore/JSON.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {
namespace detail {

// Sends text and its terminating NUL (length + 1). An empty session gives
// false; a refusal disconnects the session and gives false.
bool SendText(const orvtransport::SessionPtr& session, const orvcore::Utf8String& text);
// What a send's result means for the session: a refusal disconnects it
// (false).
bool SendResult(const orvtransport::SessionPtr& session, orvtransport::TransportError result);

// Fewer than 2 bytes: empty. "{" then 0x00: UTF-16LE (odd last byte ignored),
// converted to UTF-8. Otherwise the bytes as they stand, trailing NUL kept.
orvcore::Utf8String DecodeReceivedText(const std::vector<unsigned char>& bytes);

// The member under key, in place (its pointer may be empty), or null when
// value is no object or has no such member. No string is made and no count
// taken: a message's few members are compared by length first, in one pass.
const orvcore::JSONValue* FindMemberPointer(const orvcore::JSONValue& value, const char* key);
// The same as a reference: an absent member is an empty value.
const orvcore::JSONValue& FindMemberOrEmpty(const orvcore::JSONValue& value, const char* key);

// "id"/"xid"/"code": absent 0; uint64 taken bit for bit; int64 unchanged;
// anything else raises boost::bad_any_cast.
std::int64_t ReadInteger(const orvcore::JSONValue& message, const char* key);
// "method": absent is the empty name; not a string raises boost::bad_any_cast.
orvcore::Utf8String ReadMethod(const orvcore::JSONValue& message);
// "params": absent raises std::runtime_error; not an array raises
// boost::bad_any_cast. The reference points into message.
const orvcore::JSONArray& ReadParams(const orvcore::JSONValue& message);
// A string member as wide text: absent gives empty; not a string raises
// boost::bad_any_cast.
std::u16string ReadWideString(const orvcore::JSONValue& object, const char* key);

enum ServerMessageKind {
  ServerMessageKind_kRequest,       // has "id"
  ServerMessageKind_kRequestEx,     // else has "xid"
  ServerMessageKind_kNotification,  // anything else
};
enum ClientMessageKind {
  ClientMessageKind_kResponse,      // has "id"
  ClientMessageKind_kResponseEx,    // else has "xid"
  ClientMessageKind_kPush,          // else has "push"
  ClientMessageKind_kUnrecognized,  // anything else
};
ServerMessageKind ClassifyServerMessage(const orvcore::JSONValue& message);
ClientMessageKind ClassifyClientMessage(const orvcore::JSONValue& message);

// The members a server routes a request by, found in one pass over the
// message's members: each points into message (it lives as long), null when
// absent or when message is no object.
struct ServerMessageMembers {
  const orvcore::JSONValue* mID = nullptr;
  const orvcore::JSONValue* mXid = nullptr;
  const orvcore::JSONValue* mMethod = nullptr;
  const orvcore::JSONValue* mParams = nullptr;
  const orvcore::JSONValue* mDeadline = nullptr;
};
ServerMessageMembers FindServerMessageMembers(const orvcore::JSONValue& message);
ServerMessageKind ClassifyServerMessage(const ServerMessageMembers& members);
// ReadMethod and ReadParams of members found in place, as those read them.
const orvcore::Utf8String& ReadMethodMember(const orvcore::JSONValue* member);
const orvcore::JSONArray& ReadParamsMember(const orvcore::JSONValue* member);

// The members a client routes and decodes an answer by, found in one pass
// over the message's members: each points into message (it lives as long),
// null when absent or when message is no object.
struct ClientMessageMembers {
  const orvcore::JSONValue* mID = nullptr;
  const orvcore::JSONValue* mXid = nullptr;
  const orvcore::JSONValue* mPush = nullptr;
  const orvcore::JSONValue* mResult = nullptr;
  const orvcore::JSONValue* mError = nullptr;
};
ClientMessageMembers FindClientMessageMembers(const orvcore::JSONValue& message);
ClientMessageKind ClassifyClientMessage(const ClientMessageMembers& members);
// ReadInteger of a member found in place (null: absent, 0).
std::int64_t ReadIntegerMember(const orvcore::JSONValue* member);

}  // namespace detail
}  // namespace orvmarshal
