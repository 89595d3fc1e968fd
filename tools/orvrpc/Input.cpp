/*
 * Turns the PARAMS argument into a JSON array: inline text goes straight to ParseParams, while
 * stdin or a file is read whole, parsed and checked to be an array here.
 */
#include "Input.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Arguments.h"
#include "Output.h"

namespace orvrpc {
namespace {

std::string ReadAll(std::istream& in) {
  std::ostringstream text;
  // An empty source sets failbit on text, not on in, and str() still gives "".
  text << in.rdbuf();
  return text.str();
}

}  // namespace

orvcore::JSONValue LoadParams(const std::string& argument) {
  // The empty test comes first, so argument[0] is read only when there is one.
  if (argument != "-" && (argument.empty() || argument[0] != '@'))
    return ParseParams(argument);
  std::string source = argument == "-" ? "stdin" : argument.substr(1);
  if (source.empty())
    throw UsageError("params: '@' needs a file name, as in @params.json");
  std::string text;
  if (argument == "-") {
    text = ReadAll(std::cin);
    if (std::cin.bad())
      throw UsageError("cannot read params from stdin");
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in)
      throw UsageError("cannot read params from " + source + ": " + std::strerror(errno));
    text = ReadAll(in);
  }
  orvcore::JSONValue params = orvcore::serialization::JSONParse(text);
  if (orvcore::AsArray(params) == nullptr)
    throw UsageError("params from " + source + " must be a JSON array such as [2,3]");
  return params;
}

}  // namespace orvrpc
