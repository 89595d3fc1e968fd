// Arguments — the command line of one subcommand, taken apart by hand.
//
// Options ("--name value", "--name=value") and flags ("--name") may stand
// anywhere among the positional arguments. Each accessor removes what it
// took; Positionals() comes last and refuses anything left that looks like an
// option. Every mistake raises UsageError with a text naming the argument.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvrpc {

class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// A connection or listening failure: exit status 2 like a usage error.
class ConnectError : public std::runtime_error {
 public:
  explicit ConnectError(const std::string& what) : std::runtime_error(what) {}
};

// "cannot connect to SPEC: reason" from a transport's setup error, whose
// text ends in ": SPEC".
std::string SetupProblem(const std::string& doing, const std::string& spec,
                         const std::exception& error);

class Arguments {
 public:
  explicit Arguments(std::vector<std::string> arguments) : mArguments(std::move(arguments)) {}

  bool Flag(const std::string& name);
  // The value of the last occurrence; fallback when absent.
  std::string Option(const std::string& name, const std::string& fallback);
  bool HasOption(const std::string& name) const;
  // The values of every occurrence, in order.
  std::vector<std::string> Options(const std::string& name);
  // What is left; between min and max of them.
  std::vector<std::string> Positionals(std::size_t min, std::size_t max);

 private:
  std::vector<std::string> mArguments;
};

// Number options: "--interval 100". Each raises UsageError naming the option.
std::int64_t ParseInteger(const std::string& option, const std::string& text, std::int64_t min,
                          std::int64_t max);
// Seconds, fractions allowed, above 0 (or 0 too when zeroAllowed).
double ParseSeconds(const std::string& option, const std::string& text, bool zeroAllowed = false);

}  // namespace orvrpc
