#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace addrsync {

// nlohmann/json's description of `error`, with any quoted input removed: the configuration holds
// secrets, which must not reach a log. (json_stream.hpp reads provider answers and words its
// refusals the same way.)
std::string jsonErrorText(const nlohmann::json::exception& error);

// Throws the JSON reader's own error for `bytes` when they hold a NUL byte where a value or the
// end of the document may stand: the reader takes it for the end of its input, so "{}\0junk"
// would otherwise pass for "{}". To be called once `bytes` have been read without an error.
void refuseNulBytes(std::string_view bytes);

// `bytes`, all of them, parsed as one JSON document whose top level is an object (null counts as
// an empty object), or a Failure with the reader's text.
nlohmann::json parseJsonObject(std::string_view bytes);

}  // namespace addrsync
