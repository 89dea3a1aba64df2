#pragma once

#include <cstddef>
#include <string_view>

namespace addrsync {

// Length of the well-formed UTF-8 sequence that starts at byte `i` of `text`, or 0 when there is
// none (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, truncation).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace addrsync
