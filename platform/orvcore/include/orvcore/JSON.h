// JSON values, parsing and serialisation.
//
// A JSONValue is a shared pointer to a boost::any; an empty pointer means
// "absent". Held kinds: JSONObject, JSONArray, Utf8String, bool, std::int64_t,
// std::uint64_t, double (numbers with a fraction or exponent), and JSON null
// as a non-empty JSONValue whose any is empty. Integers that fit are held as
// std::int64_t; larger positive ones up to 2^64-1 as std::uint64_t.
//
// Values are plain data: distinct values may be used from different threads;
// one value must not be changed while another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/SmallBlockAllocator.h"

namespace orvcore {

typedef std::string Utf8String;
typedef boost::shared_ptr<boost::any> JSONValue;
typedef utility::SmallBlockAllocator::map<Utf8String, JSONValue> JSONObject;
typedef utility::SmallBlockAllocator::vector<JSONValue> JSONArray;

// Builders: each returns a new value allocated through STLAllocator.
JSONValue MakeValue(const boost::any& value);
// A JSONValue handed where its held value is meant would be wrapped as a
// pointer (and later refused by the serialiser): it does not compile.
JSONValue MakeValue(const JSONValue& value) = delete;
JSONValue MakeObject();
JSONValue MakeArray();
JSONValue MakeString(const Utf8String& text);
// Takes the string's bytes instead of copying them (a large payload the
// host gives up); text is left as a moved-from string.
JSONValue MakeString(Utf8String&& text);
JSONValue MakeInt(std::int64_t value);
JSONValue MakeUInt(std::uint64_t value);
JSONValue MakeBool(bool value);
JSONValue MakeDouble(double value);
JSONValue MakeNull();

// Typed views: a pointer to the held object/array, or null when the value is
// absent or holds another kind.
JSONObject* AsObject(const JSONValue& value);
JSONArray* AsArray(const JSONValue& value);

namespace serialization {

// Parses one JSON text. The value may be followed by whitespace and NUL bytes
// only. Text that does not parse, nesting deeper than kMaxDepth levels, or
// invalid UTF-8 gives an empty JSONValue; never throws. So do an integer
// outside both 64-bit ranges, a number too large for a double (a tiny one
// reads as 0.0) and a \u escape that is not part of a valid surrogate pair.
// A repeated key: the last one wins. Safe on any thread.
// Text whose capacity leaves kParsePadding bytes after its end is parsed
// where it is; other text, and a text whose value is not an object or an
// array, is first copied into a buffer with that room. Each string is
// unescaped once, a long one straight into the Utf8String that holds it.
// A text of 32 KiB or more that is a few long strings and little else (a
// large message, as a rule) has those strings taken out before the rest is
// parsed, each read once and copied once; other texts above 256 KiB are
// parsed by a parser kept for the process (at most two, with what their
// parses wrote bounded), not one made for each.
constexpr int kMaxDepth = 512;
constexpr std::size_t kParsePadding = 64;
JSONValue JSONParse(const Utf8String& text);
// The same for the length bytes at text, of which capacity (at least
// length) may be read: a received message's bytes, parsed where they are
// when they leave kParsePadding bytes of room past their end.
JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity);
// The same, copying the first long string value that fills spare's buffer
// (leaving no more than an eighth of the string's length and 16 KiB of it
// unused) into it; the value then takes the buffer, and spare is left
// without it: a large message's payload goes into a buffer the caller has
// faulted in already instead of fresh pages. spare keeps its buffer (its
// text undefined) when no string takes it.
JSONValue JSONParse(const char* text, std::size_t length, std::size_t capacity,
                    Utf8String* spare);

// Compact text (no spaces), members in map order, control characters escaped
// (\n, \t, ... or \u00XX), an ill-formed UTF-8 sequence in a string written
// as \ufffd so that the text always parses, doubles in shortest round-trip
// form with ".0" kept on integral ones so that they read back as doubles.
// NaN, infinities and an absent (empty) element or member are written as
// null. A held kind it does not know raises a std::invalid_argument naming
// the kind.
Utf8String GetJSONUTF8String(const boost::any& value);
// As GetJSONUTF8String, appended to what text already holds (text's
// capacity is used as it is). When it raises, text holds what it held
// before and an unspecified part of the value's text after it.
void AppendJSONUTF8String(const boost::any& value, Utf8String& text);
// The pointer instead of the value (GetJSONUTF8String(v) for
// GetJSONUTF8String(*v)) does not compile, instead of raising at run time.
Utf8String GetJSONUTF8String(const JSONValue& value) = delete;

// The length of the longest start of text whose string form, as
// GetJSONUTF8String writes it (quotes not counted), takes at most room bytes.
// It ends on a character's boundary (never inside a UTF-8 sequence), so the
// start is written as the same characters it holds in text.
std::size_t JSONStringPrefixFitting(const Utf8String& text, std::size_t room);

// Stores a copy of value under key in the object held by `object`, replacing
// any member of that name. Raises boost::bad_any_cast when `object` does not
// hold a JSONObject.
void AddToObject(boost::any& object, const char* key, const boost::any& value);
// Adds the value itself (shared, not copied).
void AddToObject(boost::any& object, const char* key, JSONValue value);

// True when value holds an object with a member named key.
bool ObjectHasProperty(const JSONValue& value, const char* key);
// The member named key where it is (no reference is taken), or null when
// value is absent, not an object, or has no such member; key may be null.
const JSONValue* FindMember(const JSONValue& value, const char* key);
// The member named key, or an empty value when value is absent, not an
// object, or has no such member.
JSONValue GetVariantInObject(const JSONValue& value, const char* key);

}  // namespace serialization
}  // namespace orvcore
