// Building JSON values and looking into objects.
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"

#include "HeldKind.h"

namespace orvcore {
namespace {

typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;

// Objects of up to this many members are looked into member by member.
const std::size_t kScannedMemberCount = 8;

// Control block and any share one pooled block.
template <class T>
JSONValue MakeHolding(T&& value) {
  return boost::allocate_shared<boost::any>(AnyAllocator(), std::forward<T>(value));
}

}  // namespace

JSONValue MakeValue(const boost::any& value) {
  return MakeHolding(value);
}
JSONValue MakeObject() {
  return MakeHolding(JSONObject());
}
JSONValue MakeArray() {
  return MakeHolding(JSONArray());
}
JSONValue MakeString(const Utf8String& text) {
  return MakeHolding(text);
}
JSONValue MakeString(Utf8String&& text) {
  return MakeHolding(std::move(text));
}
JSONValue MakeInt(std::int64_t value) {
  return MakeHolding(value);
}
JSONValue MakeUInt(std::uint64_t value) {
  return MakeHolding(value);
}
JSONValue MakeBool(bool value) {
  return MakeHolding(value);
}
JSONValue MakeDouble(double value) {
  return MakeHolding(value);
}
JSONValue MakeNull() {
  return boost::allocate_shared<boost::any>(AnyAllocator());
}

JSONObject* AsObject(const JSONValue& value) {
  return value ? detail::HeldAs<JSONObject>(*value) : nullptr;
}

JSONArray* AsArray(const JSONValue& value) {
  return value ? detail::HeldAs<JSONArray>(*value) : nullptr;
}

namespace serialization {

void AddToObject(boost::any& object, const char* key, const boost::any& value) {
  AddToObject(object, key, MakeValue(value));
}

void AddToObject(boost::any& object, const char* key, JSONValue value) {
  JSONObject* members = detail::HeldAs<JSONObject>(object);
  if (members == nullptr) {
    throw boost::bad_any_cast();
  }
  if (key == nullptr) {
    throw std::invalid_argument("AddToObject: the key is null");
  }
  (*members)[Utf8String(key)] = std::move(value);
}

// A message holds a handful of members: comparing lengths first in one pass
// beats a tree search, whose every step compares a whole key (and which
// needs the key made into a string first).
const JSONValue* FindMember(const JSONValue& value, const char* key) {
  const JSONObject* members = AsObject(value);
  if (members == nullptr || key == nullptr) {
    return nullptr;
  }
  const std::size_t length = std::strlen(key);
  if (members->size() <= kScannedMemberCount) {
    for (const JSONObject::value_type& member : *members) {
      if (member.first.size() == length && std::memcmp(member.first.data(), key, length) == 0) {
        return &member.second;
      }
    }
    return nullptr;
  }
  const JSONObject::const_iterator found = members->find(Utf8String(key, length));
  return found == members->end() ? nullptr : &found->second;
}

bool ObjectHasProperty(const JSONValue& value, const char* key) {
  return FindMember(value, key) != nullptr;
}

JSONValue GetVariantInObject(const JSONValue& value, const char* key) {
  const JSONValue* member = FindMember(value, key);
  return member == nullptr ? JSONValue() : *member;
}

}  // namespace serialization
}  // namespace orvcore
