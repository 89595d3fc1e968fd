// Path walks with errors that name the failing step, and JSON text in and out.
#include "orvmarshal/JSONRead.h"

#include <string>

namespace orvmarshal {
namespace detail {

// Follows a list of key and index steps down into a JSON value, and converts between JSON values
// and text. WalkPath keeps the value reached so far; when a step fails it either returns an empty
// value or throws, and the error names the path that did resolve, rendered by PathText. Parsing
// reports failure by throwing too, while writing accepts an empty value.
std::string PathText(const PathStep* steps, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (steps[i].mKey) {
      // The dot only separates: steps a, [2], b give "a[2].b", and a leading index gives "[0].b".
      if (!text.empty())
        text += '.';
      text.append(steps[i].mKey, steps[i].mLength);
    } else {
      text += '[' + std::to_string(steps[i].mIndex) + ']';
    }
  }
  return text;
}

namespace {

// " at a[2]" for the steps before `failed`, or nothing at the root.
std::string Where(const PathStep* steps, std::size_t failed) {
  return failed == 0 ? std::string() : " at " + PathText(steps, failed);
}

}  // namespace

// With raise false, a wrong kind, a missing member and an index past the end all give the same
// empty value. With count 0 the value itself comes back.
orvcore::JSONValue WalkPath(const orvcore::JSONValue& value, const PathStep* steps,
                            std::size_t count, bool raise) {
  orvcore::JSONValue current = value;
  for (std::size_t i = 0; i < count; ++i) {
    const PathStep& step = steps[i];
    if (step.mKey) {
      const orvcore::JSONObject* object = Held<orvcore::JSONObject>(current);
      if (!object) {
        if (!raise)
          return orvcore::JSONValue();
        // Only the steps before this one are named, as they led to the offending value: for a,
        // [2], b with a string at a[2], the text is "expected an object at a[2], got a string".
        throw ConversionError("expected an object" + Where(steps, i) + ", got " +
                              KindName(current));
      }
      auto found = object->find(orvcore::Utf8String(step.mKey, step.mLength));
      if (found == object->end()) {
        if (!raise)
          return orvcore::JSONValue();
        throw ConversionError("no member \"" + std::string(step.mKey, step.mLength) + "\"" +
                              Where(steps, i));
      }
      current = found->second;
    } else {
      const orvcore::JSONArray* array = Held<orvcore::JSONArray>(current);
      if (!array) {
        if (!raise)
          return orvcore::JSONValue();
        throw ConversionError("expected an array" + Where(steps, i) + ", got " +
                              KindName(current));
      }
      // An index equal to the size is already out: index 2 into two elements under a reports
      // "index 2 out of range at a (2 elements)".
      if (step.mIndex >= array->size()) {
        if (!raise)
          return orvcore::JSONValue();
        throw ConversionError("index " + std::to_string(step.mIndex) + " out of range" +
                              Where(steps, i) + " (" + std::to_string(array->size()) +
                              " elements)");
      }
      current = (*array)[step.mIndex];
    }
  }
  return current;
}

orvcore::Utf8String WriteText(const orvcore::JSONValue& value) {
  // An empty pointer cannot be dereferenced for the serializer, so it is written as JSON null.
  if (!value)
    return "null";
  return orvcore::serialization::GetJSONUTF8String(*value);
}

}  // namespace detail

orvcore::JSONValue ParseText(const orvcore::Utf8String& text) {
  orvcore::JSONValue value = orvcore::serialization::JSONParse(text);
  // The message gives the size of the text, not its content.
  if (!value)
    throw ConversionError("not valid JSON text (" + std::to_string(text.size()) + " bytes)");
  return value;
}

}  // namespace orvmarshal
