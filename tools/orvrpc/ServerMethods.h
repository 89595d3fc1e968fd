// The method list of a server (the reserved method orvmarshal.methods), read
// by `orvrpc list` and, before they send, by call, notify, stream and watch,
// which warn on stderr about a method the server does not list, a wrong
// number of parameters or the wrong kind of request. A server without the
// list is left alone: the commands then behave as if nothing was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ClientFlow.h"

namespace orvrpc {

struct ListedMethod {
  std::string mName;
  std::int64_t mParameterCount = 0;
  std::string mKind;  // "request", "xid", "notification" or "push"
};
typedef std::vector<ListedMethod> MethodList;

// The list as the server answered it; nullopt when the answer is no list.
std::optional<MethodList> ReadMethodList(const orvcore::JSONValue& result);

// Asks for the list, waiting at most wait (and not past a stop signal);
// nullopt when the server has none or does not answer in time.
std::optional<MethodList> FetchMethodList(Connection& connection, std::chrono::milliseconds wait);

// Whether list declares at least one push.
bool ListsAnyPush(const MethodList& list);

// What a command sends; kind as in ListedMethod ("push" for watch).
struct PlannedMessage {
  std::string mMethod;
  std::optional<std::int64_t> mParameterCount;  // unknown for watch without NAME:N
  std::string mKind;
};

// The warnings for planned against list, one line each; none when it fits.
std::vector<std::string> CheckAgainst(const MethodList& list, const PlannedMessage& planned,
                                      const std::string& spec);

// FetchMethodList then CheckAgainst, each warning on stderr; does nothing
// when options.check is off. Returns the list, when there was one.
std::optional<MethodList> WarnBeforeSending(Connection& connection, const ClientOptions& options,
                                            const std::vector<PlannedMessage>& planned);
// True when list gives method as an "xid" method and not as an "id" one.
bool ListedAsXidOnly(const MethodList& list, const std::string& method);

}  // namespace orvrpc
