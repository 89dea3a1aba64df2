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

# A source built into several programs (main.cpp, with the test builds' limits) has a compile
# command for each, and clang-tidy would analyse it once per command. The first, the product's,
# stands for them: the others differ only in the limits header they find.
database="$build/tidy"
mkdir -p "$database"
python3 - "$build/compile_commands.json" "$database/compile_commands.json" <<'PY'
import json, sys
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"), indent=1)
PY

# clang-tidy's "N warnings generated." only counts diagnostics suppressed in system headers.
# Compiler flags clang does not know (GCC-only warnings) are no finding.
status=0
printf '%s\n' "${sources[@]}" |
  xargs -r -P "$jobs" -n 1 clang-tidy -p "$database" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; } || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (configuration: .clang-tidy)" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files, no findings"
