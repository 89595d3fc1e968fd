// Typed conversions between C++ values and JSON values, both ways.
//
// Convert<T> knows one C++ type: From(value) reads it out of a JSON value and
// raises ConversionError ("expected an integer, got a string") when the value
// holds another kind or does not fit; To(x) makes a new JSON value. Supported:
// bool, every integer type (range-checked), float and double, std::string
// (and const char* one way), std::vector<T>, std::map<std::string, T>,
// std::optional<T> (null or absent is nullopt), std::nullptr_t and
// orvcore::JSONValue itself. A type without a Convert does not compile. A host
// may specialise Convert for its own types (<orvmarshal/NlohmannJSON.h> does so
// for nlohmann::json).
//
// Plain functions of their arguments: any thread, no shared state.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"

namespace orvmarshal {

// A JSON value of the wrong kind, out of range, or missing where one was
// needed. what() says what was expected and what was found.
class ORVMARSHAL_API ConversionError : public std::invalid_argument {
 public:
  explicit ConversionError(const std::string& text);
  ~ConversionError() override;
};

// "an object", "an array", "a string", "a bool", "an integer", "a number"
// (a double), "null", "nothing" (an empty pointer), "an unknown kind".
ORVMARSHAL_API const char* KindName(const orvcore::JSONValue& value);

// Raises ConversionError "expected <expected>, got <KindName(value)>".
[[noreturn]] ORVMARSHAL_API void ThrowKindMismatch(const char* expected,
                                                   const orvcore::JSONValue& value);
// Raises ConversionError "<where>: <what error said>", keeping the innermost
// reason readable as containers and parameter lists add their positions.
[[noreturn]] ORVMARSHAL_API void ThrowWithContext(const std::string& where,
                                                  const std::exception& error);

template <class T, class Enable = void>
struct Convert;  // no definition: an unsupported type does not compile

template <class T>
T As(const orvcore::JSONValue& value) {
  return Convert<T>::From(value);
}

template <class T>
orvcore::JSONValue ToJSON(const T& value) {
  return Convert<std::decay_t<T> >::To(value);
}

namespace detail {

// The held object of kind T, or null when value is absent, null or another kind.
template <class T>
const T* Held(const orvcore::JSONValue& value) {
  return value ? boost::any_cast<T>(value.get()) : nullptr;
}

ORVMARSHAL_API std::int64_t ReadInteger(const orvcore::JSONValue& value, std::int64_t lowest,
                                        std::int64_t highest);
ORVMARSHAL_API std::uint64_t ReadUnsigned(const orvcore::JSONValue& value, std::uint64_t highest);

// True when T is a type Convert knows.
template <class T, class = void>
struct IsConvertible : std::false_type {};
template <class T>
struct IsConvertible<T, std::void_t<decltype(Convert<T>::To(std::declval<const T&>()))> >
    : std::true_type {};

}  // namespace detail

template <>
struct Convert<orvcore::JSONValue> {
  static orvcore::JSONValue From(const orvcore::JSONValue& value) { return value; }
  static orvcore::JSONValue To(const orvcore::JSONValue& value) { return value; }
};

template <>
struct Convert<bool> {
  static bool From(const orvcore::JSONValue& value) {
    if (const bool* held = detail::Held<bool>(value))
      return *held;
    ThrowKindMismatch("a bool", value);
  }
  static orvcore::JSONValue To(bool value) { return orvcore::MakeBool(value); }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_integral<T>::value && std::is_signed<T>::value &&
                                   !std::is_same<T, bool>::value> > {
  static T From(const orvcore::JSONValue& value) {
    return static_cast<T>(detail::ReadInteger(value, std::numeric_limits<T>::min(),
                                              std::numeric_limits<T>::max()));
  }
  static orvcore::JSONValue To(T value) { return orvcore::MakeInt(value); }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_integral<T>::value && std::is_unsigned<T>::value &&
                                   !std::is_same<T, bool>::value> > {
  static T From(const orvcore::JSONValue& value) {
    return static_cast<T>(detail::ReadUnsigned(value, std::numeric_limits<T>::max()));
  }
  // Held as the parser would hold the same number: int64 when it fits.
  static orvcore::JSONValue To(T value) {
    if (static_cast<std::uint64_t>(value) <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return orvcore::MakeInt(static_cast<std::int64_t>(value));
    return orvcore::MakeUInt(value);
  }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_floating_point<T>::value> > {
  // Integers are numbers too: [2] reads as 2.0.
  static T From(const orvcore::JSONValue& value) {
    if (const double* held = detail::Held<double>(value))
      return static_cast<T>(*held);
    if (const std::int64_t* held = detail::Held<std::int64_t>(value))
      return static_cast<T>(*held);
    if (const std::uint64_t* held = detail::Held<std::uint64_t>(value))
      return static_cast<T>(*held);
    ThrowKindMismatch("a number", value);
  }
  static orvcore::JSONValue To(T value) { return orvcore::MakeDouble(static_cast<double>(value)); }
};

template <>
struct Convert<std::string> {
  static std::string From(const orvcore::JSONValue& value) {
    if (const std::string* held = detail::Held<std::string>(value))
      return *held;
    ThrowKindMismatch("a string", value);
  }
  static orvcore::JSONValue To(const std::string& value) { return orvcore::MakeString(value); }
};

// One way only: a C string becomes a JSON string; reading gives std::string.
template <>
struct Convert<const char*> {
  static orvcore::JSONValue To(const char* value) { return orvcore::MakeString(value); }
};
template <>
struct Convert<char*> : Convert<const char*> {};

template <>
struct Convert<std::nullptr_t> {
  static orvcore::JSONValue To(std::nullptr_t) { return orvcore::MakeNull(); }
};

template <class T, class Allocator>
struct Convert<std::vector<T, Allocator> > {
  static std::vector<T, Allocator> From(const orvcore::JSONValue& value) {
    const orvcore::JSONArray* array = detail::Held<orvcore::JSONArray>(value);
    if (!array)
      ThrowKindMismatch("an array", value);
    std::vector<T, Allocator> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      try {
        out.push_back(Convert<T>::From((*array)[i]));
      } catch (const ConversionError& error) {
        ThrowWithContext("element " + std::to_string(i), error);
      }
    }
    return out;
  }
  static orvcore::JSONValue To(const std::vector<T, Allocator>& value) {
    orvcore::JSONValue out = orvcore::MakeArray();
    orvcore::JSONArray& array = *orvcore::AsArray(out);
    array.reserve(value.size());
    for (const T& item : value)
      array.push_back(Convert<T>::To(item));
    return out;
  }
};

template <class T, class Compare, class Allocator>
struct Convert<std::map<std::string, T, Compare, Allocator> > {
  typedef std::map<std::string, T, Compare, Allocator> Map;
  static Map From(const orvcore::JSONValue& value) {
    const orvcore::JSONObject* object = detail::Held<orvcore::JSONObject>(value);
    if (!object)
      ThrowKindMismatch("an object", value);
    Map out;
    for (const auto& member : *object) {
      try {
        out.emplace(member.first, Convert<T>::From(member.second));
      } catch (const ConversionError& error) {
        ThrowWithContext("member \"" + member.first + "\"", error);
      }
    }
    return out;
  }
  static orvcore::JSONValue To(const Map& value) {
    orvcore::JSONValue out = orvcore::MakeObject();
    orvcore::JSONObject& object = *orvcore::AsObject(out);
    for (const auto& member : value)
      object.emplace(member.first, Convert<T>::To(member.second));
    return out;
  }
};

template <class T>
struct Convert<std::optional<T> > {
  static std::optional<T> From(const orvcore::JSONValue& value) {
    if (!value || value->empty())
      return std::nullopt;
    return Convert<T>::From(value);
  }
  static orvcore::JSONValue To(const std::optional<T>& value) {
    return value ? Convert<T>::To(*value) : orvcore::MakeNull();
  }
};

}  // namespace orvmarshal
