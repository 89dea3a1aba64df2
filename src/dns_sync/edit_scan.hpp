#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace addrsync {

// What an edit answer says of itself.
struct EditAnswer {
  std::optional<std::string> status;  // the answer's "status", when it is a string
  // Its "message", when it is a string and the status is a string other than "SUCCESS".
  std::optional<std::string> message;
};

// The top-level "status" and "message" of the edit answer `bytes`, read as they come: nothing
// else of the answer is kept. Members beside them cannot hide them (JSON's grammar is all that
// counts, so a number too large for a double or an escaped lone surrogate does no harm). The
// answer counts only whole: one that is not one JSON object with nothing after it but white space
// (a NUL byte, a page behind it) says nothing.
EditAnswer scanEditAnswer(std::string_view bytes);

}  // namespace addrsync
