/*
 * Turns JSON values into text, builds the error and call objects, and writes whole lines to stdout
 * or stderr. FormatJSON chooses between the library's compact serializer and the recursive
 * AppendPretty, which uses that same serializer for keys and scalars, so the two forms write those
 * alike. ParseParams goes the other way, from an argument's text to a value, and accepts nothing
 * but an array.
 */
#include "Output.h"

#include <cstdio>

#include "Arguments.h"
#include "orvcore/Unicode.h"

namespace orvrpc {
namespace {

void AppendPretty(const orvcore::JSONValue& value, int depth, std::string& out) {
  using orvcore::serialization::GetJSONUTF8String;
  // Members sit one level deeper than the bracket that closes them: at depth 1 they get 4 spaces,
  // the closing bracket 2. The opening bracket gets none, as it follows a key or an indent already
  // written.
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  if (const orvcore::JSONObject* object = orvcore::AsObject(value)) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      out += first ? "" : ",\n";
      first = false;
      out += indent + GetJSONUTF8String(boost::any(member.first)) + ": ";
      AppendPretty(member.second, depth + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (const orvcore::JSONArray* array = orvcore::AsArray(value)) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      out += (i == 0 ? "" : ",\n") + indent;
      AppendPretty((*array)[i], depth + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    // Scalars end up here, and so does an absent value, which must be tested before it is
    // dereferenced.
    out += value ? GetJSONUTF8String(*value) : std::string("null");
  }
}

}  // namespace

std::string FormatJSON(const orvcore::JSONValue& value, bool pretty) {
  if (!pretty)
    return value ? orvcore::serialization::GetJSONUTF8String(*value) : std::string("null");
  std::string out;
  AppendPretty(value, 0, out);
  return out;
}

orvcore::JSONValue MakeErrorObject(std::int32_t code, const std::u16string& message) {
  orvcore::JSONValue error = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*error, "code", orvcore::MakeInt(code));
  orvcore::serialization::AddToObject(*error, "message", orvcore::MakeString(WithoutNULs(Narrow(message))));
  orvcore::JSONValue answer = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*answer, "error", error);
  return answer;
}

orvcore::JSONValue MakeCallObject(const std::string& method, const orvcore::JSONValue& params) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

orvcore::JSONValue ParseParams(const std::string& text) {
  orvcore::JSONValue params = orvcore::serialization::JSONParse(text);
  // Only the outermost type is checked: '5' is refused, while '[5]' passes with its elements
  // unexamined.
  if (orvcore::AsArray(params) == nullptr)
    throw UsageError("params must be a JSON array such as '[2,3]', got '" + text + "'");
  return params;
}

void PrintLine(const std::string& text) {
  // Written by length, so a NUL inside the text does not cut the line short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintProblem(const std::string& text) {
  std::fprintf(stderr, "orvrpc: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string Narrow(const std::u16string& text) {
  return orvcore::utility::UTF16to8(text);
}

std::string WithoutNULs(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0')
      out += c;
  }
  return out;
}

}  // namespace orvrpc
