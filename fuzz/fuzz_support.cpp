// The `fatal` of the fuzz targets, linked in place of exchange/fatal.cpp: a refused input is one
// outcome among others and must not end the fuzzer.

#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exchange/output.hpp"

namespace addrsync {

[[noreturn]] void fatal(std::string_view message) { throw fuzz::FatalError{std::string(message)}; }

namespace fuzz {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
}  // namespace addrsync
