// Conversions between UTF-8 and UTF-16 text.
//
// Invalid sequences and lone surrogates become U+FFFD; the input is never read
// past its end.
#pragma once

#include <cstdint>
#include <string>

#include "orvcore/JSON.h"

namespace orvcore {
namespace utility {

enum UnicodeErrorCode {
  UnicodeErrorCode_kNone = 0,
  UnicodeErrorCode_kInvalidSequence = 1,  // at least one sequence was replaced
};

// error, when given, receives whether a replacement happened; errorOffset the
// input offset of the first replaced sequence.
std::u16string UTF8to16(const Utf8String& text, UnicodeErrorCode* error = nullptr,
                        std::uint64_t* errorOffset = nullptr);
Utf8String UTF16to8(const std::u16string& text, UnicodeErrorCode* error = nullptr,
                    std::uint64_t* errorOffset = nullptr);
// Each byte becomes the code unit of the same value (bytes above 127 included).
std::u16string AsciiToUTF16(const char* text, std::uint64_t length);

}  // namespace utility
}  // namespace orvcore
