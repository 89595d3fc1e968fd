/*
 * Compares messages about to be sent with the method list the server gives of itself.
 * WarnBeforeSending drives this: FetchMethodList asks for the list, ReadMethodList decodes it, and
 * CheckAgainst returns the mismatches, which are printed as warnings. Nothing here holds a message
 * back, and a server without a usable list causes no warning. ListsAnyPush and ListedAsXidOnly
 * answer questions about a list already fetched.
 */
#include "ServerMethods.h"

#include "Output.h"
#include "orvmarshal/MethodList.h"

namespace orvrpc {
namespace {

// How a command that sends kind talks about it.
std::string KindPhrase(const std::string& kind) {
  if (kind == "request")
    return "an \"id\" method (orvrpc call)";
  if (kind == "xid")
    return "an \"xid\" method (orvrpc stream)";
  if (kind == "notification")
    return "a notification method (orvrpc notify)";
  // A kind unknown to this tool is named as the server wrote it: "batch" gives "a batch".
  return "a " + kind;
}

// Methods are what a client sends, pushes what a server sends.
bool IsMethodKind(const std::string& kind) {
  return kind != "push";
}

}  // namespace

// One malformed item discards the whole list, since a partial one would cause false "lists no
// method" warnings. An empty array is a valid list, against which each planned message is reported
// as missing.
std::optional<MethodList> ReadMethodList(const orvcore::JSONValue& result) {
  const orvcore::JSONArray* items = orvcore::AsArray(result);
  if (items == nullptr)
    return std::nullopt;
  MethodList list;
  for (const orvcore::JSONValue& item : *items) {
    orvcore::JSONValue name = orvcore::serialization::GetVariantInObject(item, "name");
    orvcore::JSONValue count = orvcore::serialization::GetVariantInObject(item, "params");
    orvcore::JSONValue kind = orvcore::serialization::GetVariantInObject(item, "kind");
    // The pointer form of any_cast gives null for another type where the reference form would
    // throw. The count must be held as exactly std::int64_t.
    const std::string* nameText = name ? boost::any_cast<std::string>(name.get()) : nullptr;
    const std::int64_t* countValue = count ? boost::any_cast<std::int64_t>(count.get()) : nullptr;
    const std::string* kindText = kind ? boost::any_cast<std::string>(kind.get()) : nullptr;
    if (nameText == nullptr || countValue == nullptr || kindText == nullptr)
      return std::nullopt;  // not a list of ours: check nothing against it
    list.push_back(ListedMethod{*nameText, *countValue, *kindText});
  }
  return list;
}

std::optional<MethodList> FetchMethodList(Connection& connection, std::chrono::milliseconds wait) {
  Answer answer;
  std::int64_t id = 0;
  WaitOutcome outcome =
      ExchangeOnce(connection, MakeCallObject(orvmarshal::kMethodListName, orvcore::MakeArray()),
                   std::chrono::steady_clock::now() + wait, answer, id);
  // A timeout and an error answer are treated alike: there is no list to check against.
  if (outcome != WaitOutcome_kAnswer || answer.mKind != Answer::Kind_kResult)
    return std::nullopt;
  return ReadMethodList(answer.mValue);
}

bool ListsAnyPush(const MethodList& list) {
  for (const ListedMethod& method : list) {
    if (!IsMethodKind(method.mKind))
      return true;
  }
  return false;
}

std::vector<std::string> CheckAgainst(const MethodList& list, const PlannedMessage& planned,
                                      const std::string& spec) {
  const bool wantPush = planned.mKind == "push";
  const ListedMethod* same = nullptr;   // listed under the name with the kind planned
  const ListedMethod* other = nullptr;  // listed under the name with another kind
  // Methods and pushes are matched apart, so a push "tick" is not compared with a method "tick".
  // If an entry is repeated, the last one counts.
  for (const ListedMethod& method : list) {
    if (method.mName != planned.mMethod || IsMethodKind(method.mKind) == wantPush)
      continue;
    (method.mKind == planned.mKind ? same : other) = &method;
  }
  std::vector<std::string> warnings;
  // The planned kind wins wherever it stands in the list, so a name listed as both "request" and
  // "xid" draws no kind warning for either.
  const ListedMethod* found = same != nullptr ? same : other;
  if (found == nullptr) {
    warnings.push_back(spec + " lists no " + (wantPush ? "push " : "method ") + planned.mMethod);
    return warnings;
  }
  // No return here, as the parameter count may be wrong as well.
  if (same == nullptr)
    warnings.push_back(planned.mMethod + " is " + KindPhrase(found->mKind) + " on " + spec +
                       ", not " + KindPhrase(planned.mKind));
  // Skipped when the plan gives no count. With add listed at 2 and 3 planned, the text is "add
  // takes 2 parameters on SPEC, not 3".
  if (planned.mParameterCount && *planned.mParameterCount != found->mParameterCount)
    warnings.push_back(planned.mMethod + " takes " + std::to_string(found->mParameterCount) +
                       " parameters on " + spec + ", not " +
                       std::to_string(*planned.mParameterCount));
  return warnings;
}

std::optional<MethodList> WarnBeforeSending(Connection& connection, const ClientOptions& options,
                                            const std::vector<PlannedMessage>& planned) {
  // Without the check no extra request goes to the server.
  if (!options.check)
    return std::nullopt;
  // This wait comes ahead of the planned messages, so a server that ignores the list call delays
  // them by up to 2 seconds.
  std::optional<MethodList> list = FetchMethodList(connection, std::chrono::seconds(2));
  if (!list)
    return std::nullopt;
  for (const PlannedMessage& message : planned) {
    for (const std::string& warning : CheckAgainst(*list, message, connection.Spec()))
      PrintProblem("warning: " + warning);
  }
  return list;
}

// A "request" entry settles the answer at once, but an "xid" entry does not, because a "request"
// entry of the same name may follow. An unlisted method gives false.
bool ListedAsXidOnly(const MethodList& list, const std::string& method) {
  bool xid = false;
  for (const ListedMethod& listed : list) {
    if (listed.mName != method)
      continue;
    if (listed.mKind == "request")
      return false;
    xid = xid || listed.mKind == "xid";
  }
  return xid;
}

}  // namespace orvrpc
