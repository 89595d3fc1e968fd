// The kind of value a boost::any holds, told apart quickly.
//
// Within one module the type_info of a type is one object, so comparing
// addresses settles nearly every test; a value made in another module may
// carry a type_info object of its own, so names are compared after that.
#pragma once

#include <typeinfo>

#include <boost/any.hpp>

#include "orvcore/JSON.h"

namespace orvcore {
namespace detail {

enum HeldKind {
  HeldKind_kNull,
  HeldKind_kString,
  HeldKind_kInt,
  HeldKind_kObject,
  HeldKind_kArray,
  HeldKind_kBool,
  HeldKind_kUInt,
  HeldKind_kDouble,
  HeldKind_kUnknown,
};

inline HeldKind KindOfType(const std::type_info& type) {
  if (&type == &typeid(Utf8String))
    return HeldKind_kString;
  if (&type == &typeid(std::int64_t))
    return HeldKind_kInt;
  if (&type == &typeid(JSONObject))
    return HeldKind_kObject;
  if (&type == &typeid(JSONArray))
    return HeldKind_kArray;
  if (&type == &typeid(bool))
    return HeldKind_kBool;
  if (&type == &typeid(std::uint64_t))
    return HeldKind_kUInt;
  if (&type == &typeid(double))
    return HeldKind_kDouble;
  if (type == typeid(Utf8String))
    return HeldKind_kString;
  if (type == typeid(std::int64_t))
    return HeldKind_kInt;
  if (type == typeid(JSONObject))
    return HeldKind_kObject;
  if (type == typeid(JSONArray))
    return HeldKind_kArray;
  if (type == typeid(bool))
    return HeldKind_kBool;
  if (type == typeid(std::uint64_t))
    return HeldKind_kUInt;
  if (type == typeid(double))
    return HeldKind_kDouble;
  return HeldKind_kUnknown;
}

inline HeldKind KindOf(const boost::any& value) {
  return value.empty() ? HeldKind_kNull : KindOfType(value.type());
}

// The held T, or null when value holds something else.
template <class T>
T* HeldAs(boost::any& value) {
  if (value.empty()) {
    return nullptr;
  }
  const std::type_info& type = value.type();
  return &type == &typeid(T) || type == typeid(T) ? boost::unsafe_any_cast<T>(&value) : nullptr;
}

}  // namespace detail
}  // namespace orvcore
