// The PARAMS argument of call, notify and stream: a JSON array given as text,
// as "-" (read from stdin) or as "@FILE" (read from FILE). Every failure
// raises UsageError naming where the text came from.
#pragma once

#include <string>

#include "orvcore/JSON.h"

namespace orvrpc {

orvcore::JSONValue LoadParams(const std::string& argument);

}  // namespace orvrpc
