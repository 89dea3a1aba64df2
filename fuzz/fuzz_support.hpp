#pragma once

namespace addrsync::fuzz {

// Stops the fuzzer with `what` on standard error when `holds` is false. Not assert(): it must
// bite in every build type.
void require(bool holds, const char* what);

}  // namespace addrsync::fuzz
