#pragma once

#include <string>

namespace addrsync::fuzz {

// What the fuzz targets' `fatal` throws instead of ending the process: the message it was given.
struct FatalError {
  std::string message;
};

// Stops the fuzzer with `what` on standard error when `holds` is false. Not assert(): it must
// bite in every build type.
void require(bool holds, const char* what);

}  // namespace addrsync::fuzz
