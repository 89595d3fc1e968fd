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

struct KindOfTypeEntry {
  const std::type_info* mType;
  HeldKind mKind;
};

// In order of how often each kind occurs in messages.
inline constexpr KindOfTypeEntry kHeldKinds[] = {
    {&typeid(Utf8String), HeldKind_kString}, {&typeid(std::int64_t), HeldKind_kInt},
    {&typeid(JSONObject), HeldKind_kObject}, {&typeid(JSONArray), HeldKind_kArray},
    {&typeid(bool), HeldKind_kBool},         {&typeid(std::uint64_t), HeldKind_kUInt},
    {&typeid(double), HeldKind_kDouble},
};

inline HeldKind KindOfType(const std::type_info& type) {
  for (const KindOfTypeEntry& entry : kHeldKinds) {
    if (&type == entry.mType) {
      return entry.mKind;
    }
  }
  for (const KindOfTypeEntry& entry : kHeldKinds) {
    if (type == *entry.mType) {
      return entry.mKind;
    }
  }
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
