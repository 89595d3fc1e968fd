// Output of the tool: JSON text (compact by default, indented with --pretty),
// the error object printed for an error answer, and the one-line messages on
// stderr. Every write is flushed at once, so a reader of a pipe sees each
// line as it happens.
#pragma once

#include <cstdint>
#include <string>

#include "orvcore/JSON.h"

namespace orvrpc {

// An absent value prints as null.
std::string FormatJSON(const orvcore::JSONValue& value, bool pretty);
// {"error":{"code":code,"message":message}}, the message without NULs.
orvcore::JSONValue MakeErrorObject(std::int32_t code, const std::u16string& message);
// {"method":method,"params":params}
orvcore::JSONValue MakeCallObject(const std::string& method, const orvcore::JSONValue& params);
// The params argument of call, notify and stream: a JSON array.
orvcore::JSONValue ParseParams(const std::string& text);

void PrintLine(const std::string& text);
// "orvrpc: " + text on stderr.
void PrintProblem(const std::string& text);

std::string Narrow(const std::u16string& text);
// text without its NUL bytes. The library's error messages quote the original
// request with the NUL that ended it on the wire, and a received text in a
// traffic log ends in one; every output of the tool, JSON and human, shows
// such texts without them.
std::string WithoutNULs(const std::string& text);

}  // namespace orvrpc
