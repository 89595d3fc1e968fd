// Reading JSON values along a path, and JSON text in and out.
//
//   orvcore::JSONValue b = orvmarshal::Get(v, "a", 2, "b");       // v.a[2].b
//   std::int64_t n = orvmarshal::GetAs<std::int64_t>(v, "a", 2, "b");
//
// A path step is a member name (a string) or an array index (an integer,
// from 0). Get raises ConversionError naming the step that failed ("no member
// "b" at a[2]", "index 2 out of range at a (2 elements)", "expected an object
// at a[2], got an integer"); Find gives an empty value instead. The values
// found are shared with v, not copied.
//
// Plain functions: any thread; v must not change while they read it.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/JSONConvert.h"

namespace orvmarshal {

namespace detail {

struct PathStep {
  const char* mKey;     // a member name, or null for an index
  std::size_t mLength;  // of mKey
  std::size_t mIndex;   // when mKey is null
};

inline PathStep MakeStep(const char* key) {
  return PathStep{key, std::char_traits<char>::length(key), 0};
}
inline PathStep MakeStep(const std::string& key) {
  return PathStep{key.data(), key.size(), 0};
}
template <class T, class = std::enable_if_t<std::is_integral<T>::value> >
PathStep MakeStep(T index) {
  if (index < 0)
    throw ConversionError("negative array index " + std::to_string(index));
  return PathStep{nullptr, 0, static_cast<std::size_t>(index)};
}

// Walks the steps from value. raise: ConversionError on a missing step, else
// an empty value.
ORVMARSHAL_API orvcore::JSONValue WalkPath(const orvcore::JSONValue& value, const PathStep* steps,
                                           std::size_t count, bool raise);
// "a[2].b" for the steps.
ORVMARSHAL_API std::string PathText(const PathStep* steps, std::size_t count);

}  // namespace detail

template <class... Steps>
orvcore::JSONValue Get(const orvcore::JSONValue& value, const Steps&... steps) {
  const detail::PathStep path[] = {detail::MakeStep(steps)..., detail::PathStep{nullptr, 0, 0}};
  return detail::WalkPath(value, path, sizeof...(Steps), true);
}

template <class... Steps>
orvcore::JSONValue Find(const orvcore::JSONValue& value, const Steps&... steps) {
  const detail::PathStep path[] = {detail::MakeStep(steps)..., detail::PathStep{nullptr, 0, 0}};
  return detail::WalkPath(value, path, sizeof...(Steps), false);
}

// Get, then As<T>; a conversion error names the path ("a[2].b: expected an
// integer, got a string").
template <class T, class... Steps>
T GetAs(const orvcore::JSONValue& value, const Steps&... steps) {
  const detail::PathStep path[] = {detail::MakeStep(steps)..., detail::PathStep{nullptr, 0, 0}};
  orvcore::JSONValue found = detail::WalkPath(value, path, sizeof...(Steps), true);
  try {
    return As<T>(found);
  } catch (const ConversionError& error) {
    if (sizeof...(Steps) == 0)
      throw;
    ThrowWithContext(detail::PathText(path, sizeof...(Steps)), error);
  }
}

// JSON null (present, holding nothing); false for an empty (absent) value.
inline bool IsNull(const orvcore::JSONValue& value) {
  return value && value->empty();
}

namespace detail {
ORVMARSHAL_API orvcore::Utf8String WriteText(const orvcore::JSONValue& value);
}  // namespace detail

// Compact JSON text of a JSONValue, an Object, an Array or a Value (an empty
// value writes as null). The held boost::any (*value) does not compile here,
// so the raw serialiser's pointer-for-value slip cannot happen the other way
// round either.
template <class T,
          class = std::enable_if_t<std::is_convertible<const T&, const orvcore::JSONValue&>::value> >
orvcore::Utf8String ToText(const T& value) {
  return detail::WriteText(value);
}

// Parses one JSON text; raises ConversionError when it is not valid JSON.
ORVMARSHAL_API orvcore::JSONValue ParseText(const orvcore::Utf8String& text);

}  // namespace orvmarshal
