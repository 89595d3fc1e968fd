// Conversions between orvcore JSON values and nlohmann::json, for hosts that
// already use nlohmann::json (Debian nlohmann-json3-dev). Not included by
// <orvmarshal/orvmarshal.h>: include it where nlohmann::json is wanted.
//
// With it, nlohmann::json is a type Convert knows: a RegisterFunction
// parameter or result, Call<nlohmann::json>, an element of Object or Array.
// Kinds map one to one (integers stay integers, unsigned ones above the
// int64 range included); a binary or discarded nlohmann value raises
// ConversionError, and so does an absent (empty) orvcore value.
//
// Plain functions of their arguments: any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/JSONConvert.h"

namespace orvmarshal {

template <>
struct Convert<nlohmann::json> {
  static nlohmann::json From(const orvcore::JSONValue& value) {
    if (!value)
      ThrowKindMismatch("a JSON value", value);
    if (value->empty())
      return nullptr;
    if (const orvcore::JSONObject* object = detail::Held<orvcore::JSONObject>(value)) {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& member : *object)
        out.emplace(member.first, From(member.second));
      return out;
    }
    if (const orvcore::JSONArray* array = detail::Held<orvcore::JSONArray>(value)) {
      nlohmann::json out = nlohmann::json::array();
      for (const orvcore::JSONValue& item : *array)
        out.push_back(From(item));
      return out;
    }
    if (const std::string* text = detail::Held<std::string>(value))
      return *text;
    if (const bool* flag = detail::Held<bool>(value))
      return *flag;
    if (const std::int64_t* number = detail::Held<std::int64_t>(value))
      return *number;
    if (const std::uint64_t* number = detail::Held<std::uint64_t>(value))
      return *number;
    if (const double* number = detail::Held<double>(value))
      return *number;
    ThrowKindMismatch("a JSON value", value);
  }

  static orvcore::JSONValue To(const nlohmann::json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        return orvcore::MakeNull();
      case nlohmann::json::value_t::boolean:
        return orvcore::MakeBool(value.get<bool>());
      case nlohmann::json::value_t::number_integer:
        return orvcore::MakeInt(value.get<std::int64_t>());
      case nlohmann::json::value_t::number_unsigned:
        return Convert<std::uint64_t>::To(value.get<std::uint64_t>());
      case nlohmann::json::value_t::number_float:
        return orvcore::MakeDouble(value.get<double>());
      case nlohmann::json::value_t::string:
        return orvcore::MakeString(value.get_ref<const std::string&>());
      case nlohmann::json::value_t::array: {
        orvcore::JSONValue out = orvcore::MakeArray();
        orvcore::JSONArray& array = *orvcore::AsArray(out);
        array.reserve(value.size());
        for (const nlohmann::json& item : value)
          array.push_back(To(item));
        return out;
      }
      case nlohmann::json::value_t::object: {
        orvcore::JSONValue out = orvcore::MakeObject();
        orvcore::JSONObject& object = *orvcore::AsObject(out);
        for (auto member = value.begin(); member != value.end(); ++member)
          object.emplace(member.key(), To(member.value()));
        return out;
      }
      default:
        throw ConversionError(std::string("a nlohmann::json ") + value.type_name() +
                              " value has no JSON form");
    }
  }
};

inline nlohmann::json ToNlohmann(const orvcore::JSONValue& value) {
  return Convert<nlohmann::json>::From(value);
}

inline orvcore::JSONValue FromNlohmann(const nlohmann::json& value) {
  return Convert<nlohmann::json>::To(value);
}

}  // namespace orvmarshal
