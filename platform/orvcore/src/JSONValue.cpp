// Building JSON values and looking into objects.
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"

#include "HeldKind.h"

namespace orvcore {
namespace {

typedef utility::SmallBlockAllocator::STLAllocator<boost::any> AnyAllocator;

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

bool ObjectHasProperty(const JSONValue& value, const char* key) {
  const JSONObject* members = AsObject(value);
  return members != nullptr && key != nullptr && members->find(Utf8String(key)) != members->end();
}

JSONValue GetVariantInObject(const JSONValue& value, const char* key) {
  const JSONObject* members = AsObject(value);
  if (members == nullptr || key == nullptr) {
    return JSONValue();
  }
  JSONObject::const_iterator found = members->find(Utf8String(key));
  return found == members->end() ? JSONValue() : found->second;
}

}  // namespace serialization
}  // namespace orvcore
