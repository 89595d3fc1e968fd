/*
 * Command line parsing that works by subtraction. Flag(), Option() and Options() erase what they
 * match from the shared mArguments, so Positionals(), called last, sees only what nobody claimed.
 * SetupProblem(), ParseInteger() and ParseSeconds() hold no state; they build one error text and
 * turn option texts into checked numbers.
 */
#include "Arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace orvrpc {
namespace {

// A lone "-" or a short option such as "-v" does not count, so "-" can stand as a positional; a
// bare "--" does count.
bool IsOptionLike(const std::string& text) {
  return text.size() > 1 && text[0] == '-' && text[1] == '-';
}

}  // namespace

// Removes every occurrence, so a repeated flag is harmless. For "--self", the argument "--self=1"
// raises instead of being left for Positionals().
bool Arguments::Flag(const std::string& name) {
  bool found = false;
  for (auto it = mArguments.begin(); it != mArguments.end();) {
    if (*it == name) {
      found = true;
      it = mArguments.erase(it);
    } else if (it->compare(0, name.size() + 1, name + "=") == 0) {
      throw UsageError(name + " takes no value");
    } else {
      ++it;
    }
  }
  return found;
}

std::vector<std::string> Arguments::Options(const std::string& name) {
  std::vector<std::string> values;
  for (auto it = mArguments.begin(); it != mArguments.end();) {
    if (*it == name) {
      it = mArguments.erase(it);
      // The next argument is the value whatever it looks like. Flags taken earlier are already
      // gone: once Flag("--self") has run, "--seconds --self" ends here.
      if (it == mArguments.end())
        throw UsageError(name + " needs a value");
      values.push_back(*it);
      it = mArguments.erase(it);
    } else if (it->compare(0, name.size() + 1, name + "=") == 0) {
      // "--name=" gives an empty value, and "--name=a=b" gives "a=b".
      values.push_back(it->substr(name.size() + 1));
      it = mArguments.erase(it);
    } else {
      ++it;
    }
  }
  return values;
}

std::string Arguments::Option(const std::string& name, const std::string& fallback) {
  std::vector<std::string> values = Options(name);
  return values.empty() ? fallback : values.back();
}

// Removes nothing, so it must be asked before Option() or Options() takes the name.
bool Arguments::HasOption(const std::string& name) const {
  for (const std::string& argument : mArguments) {
    if (argument == name || argument.compare(0, name.size() + 1, name + "=") == 0)
      return true;
  }
  return false;
}

std::vector<std::string> Arguments::Positionals(std::size_t min, std::size_t max) {
  for (const std::string& argument : mArguments) {
    if (IsOptionLike(argument))
      throw UsageError("unknown option " + argument);
  }
  if (mArguments.size() < min)
    throw UsageError("missing arguments");
  // mArguments[max] is the first argument beyond the limit.
  if (mArguments.size() > max)
    throw UsageError("unexpected argument '" + mArguments[max] + "'");
  return mArguments;
}

std::string SetupProblem(const std::string& doing, const std::string& spec,
                         const std::exception& error) {
  std::string reason = error.what();
  const std::string tail = ": " + spec;
  // With spec "tcp:h:1", "refused: tcp:h:1" shrinks to "refused", so the spec is named only once.
  if (reason.size() > tail.size() &&
      reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
    reason.erase(reason.size() - tail.size());
  return doing + " " + spec + ": " + reason;
}

std::int64_t ParseInteger(const std::string& option, const std::string& text, std::int64_t min,
                          std::int64_t max) {
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max) {
    throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got '" + text + "'");
  }
  return value;
}

double ParseSeconds(const std::string& option, const std::string& text, bool zeroAllowed) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, because strtod leaves end on the terminating NUL. NaN would
  // pass every comparison here, so isfinite has to catch it.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 ||
      (value == 0 && !zeroAllowed) || value > 1e6)
    throw UsageError(option + " needs a number of seconds " + (zeroAllowed ? "(0: none)" : "above 0") +
                     ", got '" + text + "'");
  return value;
}

}  // namespace orvrpc
