#pragma once

#include <map>
#include <string>

namespace addrsync {

// Members of one request body, kept ordered by name (byte order).
using BodyMap = std::map<std::string, std::string>;

// The request body for `bodyMap`: one compact JSON object, members in ascending name order,
// every value a JSON string. Besides JSON's own escapes, "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes, and bytes that are not valid UTF-8 become U+FFFD.
std::string createBody(const BodyMap& bodyMap);

}  // namespace addrsync
