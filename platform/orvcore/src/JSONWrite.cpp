// Serialising JSON values to compact UTF-8 text.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <cxxabi.h>

#include "orvcore/JSON.h"

namespace orvcore {
namespace serialization {
namespace {

// The readable name of a held type, for error texts.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

const char kHex[] = "0123456789abcdef";

void WriteString(const Utf8String& text, std::string& out) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

template <class Integer>
void WriteInteger(Integer value, std::string& out) {
  char buffer[24];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Shortest text that reads back as the same double. An integral value keeps a
// ".0" so that it reads back as a double, not an integer. JSON has no NaN or
// infinity: those are written as null.
void WriteDouble(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[40];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
  for (const char* p = buffer; p != result.ptr; ++p) {
    if (*p == '.' || *p == 'e') {
      return;
    }
  }
  out.append(".0");
}

void WriteAny(const boost::any& value, std::string& out);

void WriteValue(const JSONValue& value, std::string& out) {
  if (!value) {
    // An absent member or element has no text of its own; null is nearest.
    out.append("null");
    return;
  }
  WriteAny(*value, out);
}

void WriteAny(const boost::any& value, std::string& out) {
  if (value.empty()) {
    out.append("null");
  } else if (const Utf8String* text = boost::any_cast<Utf8String>(&value)) {
    WriteString(*text, out);
  } else if (const std::int64_t* i = boost::any_cast<std::int64_t>(&value)) {
    WriteInteger(*i, out);
  } else if (const JSONObject* object = boost::any_cast<JSONObject>(&value)) {
    out.push_back('{');
    bool first = true;
    for (const JSONObject::value_type& member : *object) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      WriteString(member.first, out);
      out.push_back(':');
      WriteValue(member.second, out);
    }
    out.push_back('}');
  } else if (const JSONArray* array = boost::any_cast<JSONArray>(&value)) {
    out.push_back('[');
    bool first = true;
    for (const JSONValue& element : *array) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      WriteValue(element, out);
    }
    out.push_back(']');
  } else if (const bool* flag = boost::any_cast<bool>(&value)) {
    out.append(*flag ? "true" : "false");
  } else if (const std::uint64_t* u = boost::any_cast<std::uint64_t>(&value)) {
    WriteInteger(*u, out);
  } else if (const double* d = boost::any_cast<double>(&value)) {
    WriteDouble(*d, out);
  } else {
    throw std::invalid_argument("GetJSONUTF8String: cannot serialise a value of type " +
                                TypeName(value.type()));
  }
}

}  // namespace

Utf8String GetJSONUTF8String(const boost::any& value) {
  std::string out;
  out.reserve(256);
  WriteAny(value, out);
  return out;
}

}  // namespace serialization
}  // namespace orvcore
