// Object, Array, Value — JSON values written as they read:
//
//   orvcore::JSONValue message = orvmarshal::Object{{"method", "add"},
//                                                   {"params", orvmarshal::Array{2, 3}}};
//
// Value holds one new JSON value made from anything Convert knows (integers,
// doubles, bools, strings, vectors, maps, optionals, nullptr, a JSONValue, an
// Object or an Array); each converts implicitly to orvcore::JSONValue, so
// they go wherever the raw API takes one. A JSONValue is shared, not copied;
// a std::string given up (std::move) is taken, not copied.
// A repeated key in an Object: the last one wins, as in a parsed text.
//
// Plain values: build on any thread; a built value is then an ordinary
// JSONValue (distinct values may be used on different threads).
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "orvcore/JSON.h"
#include "orvmarshal/JSONConvert.h"

namespace orvmarshal {

class Value;
class Array;
class Object;

// The builders are values too, so they nest inside each other.
template <>
struct Convert<Value> {
  static orvcore::JSONValue To(const Value& value);
};
template <>
struct Convert<Array> {
  static orvcore::JSONValue To(const Array& value);
};
template <>
struct Convert<Object> {
  static orvcore::JSONValue To(const Object& value);
};

class Value {
 public:
  template <class T, class = std::enable_if_t<detail::IsConvertible<std::decay_t<T> >::value> >
  Value(const T& value)  // NOLINT: implicit by design
      : mValue(Convert<std::decay_t<T> >::To(value)) {}
  // A string the host gives up is taken, not copied (a large argument).
  Value(std::string&& value)  // NOLINT: implicit by design
      : mValue(orvcore::MakeString(std::move(value))) {}

  operator const orvcore::JSONValue&() const { return mValue; }  // NOLINT: implicit by design
  const orvcore::JSONValue& Get() const { return mValue; }

 private:
  orvcore::JSONValue mValue;
};

class Array {
 public:
  Array() : mValue(orvcore::MakeArray()) {}
  Array(std::initializer_list<Value> items) : mValue(orvcore::MakeArray()) {
    orvcore::JSONArray& array = *orvcore::AsArray(mValue);
    array.reserve(items.size());
    for (const Value& item : items)
      array.push_back(item.Get());
  }

  // Appends one element; returns *this for chaining.
  Array& Add(const Value& item) {
    orvcore::AsArray(mValue)->push_back(item.Get());
    return *this;
  }

  operator const orvcore::JSONValue&() const { return mValue; }  // NOLINT: implicit by design
  const orvcore::JSONValue& Get() const { return mValue; }

 private:
  orvcore::JSONValue mValue;
};

class Object {
 public:
  Object() : mValue(orvcore::MakeObject()) {}
  Object(std::initializer_list<std::pair<std::string, Value> > members)
      : mValue(orvcore::MakeObject()) {
    for (const auto& member : members)
      Set(member.first, member.second);
  }

  // Sets one member, replacing one of the same name; returns *this.
  Object& Set(const std::string& key, const Value& value) {
    (*orvcore::AsObject(mValue))[key] = value.Get();
    return *this;
  }

  operator const orvcore::JSONValue&() const { return mValue; }  // NOLINT: implicit by design
  const orvcore::JSONValue& Get() const { return mValue; }

 private:
  orvcore::JSONValue mValue;
};

inline orvcore::JSONValue Convert<Value>::To(const Value& value) { return value.Get(); }
inline orvcore::JSONValue Convert<Array>::To(const Array& value) { return value.Get(); }
inline orvcore::JSONValue Convert<Object>::To(const Object& value) { return value.Get(); }

}  // namespace orvmarshal
