// Deep equality of two JSON trees: same kinds, same values, same members in
// the same order. A double equals a double of the same value (so 0.0 equals
// -0.0, which the text keeps apart but a comparison does not need to).
#pragma once

#include <cstdint>

#include <boost/any.hpp>

#include "orvcore/JSON.h"

namespace orvfuzz {

inline bool SameJSON(const orvcore::JSONValue& a, const orvcore::JSONValue& b);

template <class T>
bool SameHeld(const boost::any& a, const boost::any& b) {
  return *boost::any_cast<T>(&a) == *boost::any_cast<T>(&b);
}

inline bool SameJSONAny(const boost::any& a, const boost::any& b) {
  if (a.type() != b.type())
    return false;
  if (a.empty())
    return true;  // both null
  if (const orvcore::JSONObject* objectA = boost::any_cast<orvcore::JSONObject>(&a)) {
    const orvcore::JSONObject& objectB = *boost::any_cast<orvcore::JSONObject>(&b);
    if (objectA->size() != objectB.size())
      return false;
    auto itB = objectB.begin();
    for (const auto& member : *objectA) {
      if (member.first != itB->first || !SameJSON(member.second, itB->second))
        return false;
      ++itB;
    }
    return true;
  }
  if (const orvcore::JSONArray* arrayA = boost::any_cast<orvcore::JSONArray>(&a)) {
    const orvcore::JSONArray& arrayB = *boost::any_cast<orvcore::JSONArray>(&b);
    if (arrayA->size() != arrayB.size())
      return false;
    for (std::size_t i = 0; i < arrayA->size(); ++i) {
      if (!SameJSON((*arrayA)[i], arrayB[i]))
        return false;
    }
    return true;
  }
  if (a.type() == typeid(orvcore::Utf8String))
    return SameHeld<orvcore::Utf8String>(a, b);
  if (a.type() == typeid(bool))
    return SameHeld<bool>(a, b);
  if (a.type() == typeid(std::int64_t))
    return SameHeld<std::int64_t>(a, b);
  if (a.type() == typeid(std::uint64_t))
    return SameHeld<std::uint64_t>(a, b);
  if (a.type() == typeid(double))
    return SameHeld<double>(a, b);
  return false;  // a kind the parser never makes
}

inline bool SameJSON(const orvcore::JSONValue& a, const orvcore::JSONValue& b) {
  if (!a || !b)
    return !a && !b;
  return SameJSONAny(*a, *b);
}

}  // namespace orvfuzz
