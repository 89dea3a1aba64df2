#!/usr/bin/env bash
# Runs clang-tidy (configured by .clang-tidy) in parallel over the C++ sources of the program and
# of the unit tests, with the compile commands of build directory $1; $2 jobs (default: nproc).
# Headers are checked through the sources that include them. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
jobs=${2:-$(nproc)}

# Picked by pattern, so that new files are checked without being listed here. The largest go
# first (ls -S): one of them started last would be analysed on its own while the other jobs idle.
mapfile -t sources < <(git ls-files -z 'src/*.cpp' 'tests/unit/*.cpp' | xargs -0 ls -S)

# clang-tidy's "N warnings generated." only counts diagnostics suppressed in system headers.
# Compiler flags clang does not know (GCC-only warnings) are no finding.
status=0
printf '%s\n' "${sources[@]}" |
  xargs -r -P "$jobs" -n 1 clang-tidy -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; } || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (configuration: .clang-tidy)" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files, no findings"
