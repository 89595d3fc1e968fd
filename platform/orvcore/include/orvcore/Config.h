// Application identity and the error-raising half of the contract service.
#pragma once

#include <stdexcept>
#include <string>

namespace orvcore {

// Raised by config::ThrowError (unless switched off for tests).
class ContractError : public std::runtime_error {
 public:
  explicit ContractError(const std::string& what) : std::runtime_error(what) {}
};

namespace config {

// The executable's base name, unless SetApplicationName replaced it.
std::u16string GetApplicationName();
void SetApplicationName(const std::u16string& name);

enum ErrorLevel {
  ErrorLevel_kContract = 0,
  ErrorLevel_kError = 1,
};

// A value substituted into an error text; the default one is empty.
class ReplacementValue {
 public:
  ReplacementValue() = default;
  explicit ReplacementValue(std::string text) : mText(std::move(text)) {}
  const std::string& GetText() const { return mText; }

 private:
  std::string mText;
};

// Reports an error. Raises ContractError carrying `message` (the part after
// the first '=' when it has the "$$$/key=text" form), unless
// SetThrowErrorRaises(false), in which case it writes the text to stderr and
// returns.
void ThrowError(ErrorLevel level, const char* message, unsigned long category, long code,
                bool contract, const ReplacementValue& value1 = ReplacementValue(),
                const ReplacementValue& value2 = ReplacementValue(),
                const ReplacementValue& value3 = ReplacementValue(),
                const ReplacementValue& value4 = ReplacementValue());
void SetThrowErrorRaises(bool raises);

}  // namespace config
}  // namespace orvcore
