/*
 * Prints a failed check, then aborts, which libFuzzer records as a crash.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace addrsync::fuzz {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
  std::abort();
}

}  // namespace addrsync::fuzz
