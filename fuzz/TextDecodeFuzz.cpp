// The UTF-8/UTF-16 converters and the envelope's decode of received bytes.
// Valid text converts both ways unchanged; whatever is replaced comes out
// valid, with the offset of the first replacement inside the input; the
// received bytes decode to text that the parser takes or refuses without
// harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/Envelope.h"
#include "orvcore/JSON.h"
#include "orvcore/Unicode.h"
#include "support/FuzzCheck.h"

namespace {

using orvcore::utility::UnicodeErrorCode;
using orvcore::utility::UnicodeErrorCode_kNone;

// Round trip from UTF-8 through UTF-16 and back. Text reported clean must return byte for byte;
// text with replacements is held to weaker rules, since its original bytes are gone.
void CheckUTF8(const std::string& text) {
  UnicodeErrorCode error = UnicodeErrorCode_kNone;
  std::uint64_t offset = 0;
  const std::u16string wide = orvcore::utility::UTF8to16(text, &error, &offset);
  UnicodeErrorCode backError = UnicodeErrorCode_kNone;
  const std::string back = orvcore::utility::UTF16to8(wide, &backError);
  // Checked before the branch, so even malformed input has to yield well-formed UTF-16.
  FUZZ_CHECK(backError == UnicodeErrorCode_kNone, "UTF8to16 made a lone surrogate");
  if (error == UnicodeErrorCode_kNone) {
    FUZZ_CHECK(back == text, "valid UTF-8 did not come back unchanged");
  } else {
    // The comparison is strict, so an error reported for empty text fails too.
    FUZZ_CHECK(offset < text.size(), "replacement offset outside the input");
    UnicodeErrorCode againError = UnicodeErrorCode_kNone;
    // The repaired text must be a fixed point: converting it again gives the same UTF-16 and
    // reports no error.
    FUZZ_CHECK(orvcore::utility::UTF8to16(back, &againError) == wide,
               "replaced text did not convert stably");
    FUZZ_CHECK(againError == UnicodeErrorCode_kNone, "replaced text is still invalid");
  }
}

// The same round trip from the other side; here the offset counts 16-bit units, not bytes.
void CheckUTF16(const std::u16string& wide) {
  UnicodeErrorCode error = UnicodeErrorCode_kNone;
  std::uint64_t offset = 0;
  const std::string narrow = orvcore::utility::UTF16to8(wide, &error, &offset);
  UnicodeErrorCode backError = UnicodeErrorCode_kNone;
  const std::u16string back = orvcore::utility::UTF8to16(narrow, &backError);
  FUZZ_CHECK(backError == UnicodeErrorCode_kNone, "UTF16to8 made invalid UTF-8");
  if (error == UnicodeErrorCode_kNone) {
    FUZZ_CHECK(back == wide, "valid UTF-16 did not come back unchanged");
  } else {
    FUZZ_CHECK(offset < wide.size(), "replacement offset outside the input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckUTF8(text);

  std::u16string wide;
  // Pairs bytes low byte first, so 7B 00 becomes 0x007B, '{'. An odd last byte is dropped, and i +
  // 1 < size stays correct when size is 0.
  for (std::size_t i = 0; i + 1 < size; i += 2)
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  CheckUTF16(wide);

  const std::u16string ascii = orvcore::utility::AsciiToUTF16(text.data(), text.size());
  FUZZ_CHECK(ascii.size() == text.size(), "AsciiToUTF16 changed the length");
  // Bytes above 0x7F are included: 0xE9 must become 0x00E9, and a sign-extended 0xFFE9 would fail.
  for (std::size_t i = 0; i < size; ++i)
    FUZZ_CHECK(ascii[i] == data[i], "AsciiToUTF16 changed a byte");

  const std::vector<unsigned char> bytes(data, data + size);
  const orvcore::Utf8String decoded = orvmarshal::detail::DecodeReceivedText(bytes);
  // '{' followed by a zero byte marks UTF-16; the size test must come first to keep both reads in
  // bounds.
  if (size >= 2 && data[0] == '{' && data[1] == 0) {
    FUZZ_CHECK(decoded == orvcore::utility::UTF16to8(wide), "UTF-16 bytes decoded differently");
  } else {
    // Inputs under two bytes decode to empty text, so a lone "7" is lost; longer ones pass through
    // even when they are invalid UTF-8.
    FUZZ_CHECK(decoded == (size < 2 ? std::string() : text), "UTF-8 bytes were changed");
  }
  const orvcore::JSONValue parsed = orvcore::serialization::JSONParse(decoded);
  if (parsed) {
    (void)orvmarshal::detail::ClassifyServerMessage(parsed);
    (void)orvmarshal::detail::ClassifyClientMessage(parsed);
  }
  return 0;
}
