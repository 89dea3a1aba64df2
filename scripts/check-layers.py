#!/usr/bin/env python3
"""Checks that the includes between the parts of src/ run one way only.

    check-layers.py SRC_DIR

The parts, from the top: the run sequence (src/*.cpp and headers beside it), dns_sync/,
exchange/, https/. A file may include its own part's headers and those of parts below it, and the
shared headers at the top of src/ that include nothing of a part (failure.hpp and the like);
anything else is an include arrow pointing up, which would make the parts a cycle.
"""

import re
import sys
from pathlib import Path

ORDER = ["", "dns_sync", "exchange", "https"]  # top to bottom; "" is the run sequence
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def part(path: str) -> str:
    return path.split("/", 1)[0] if "/" in path else ""


def main() -> int:
    src = Path(sys.argv[1])
    files = {p.relative_to(src).as_posix(): p for p in src.rglob("*.[ch]pp")}
    files.update({p.relative_to(src).as_posix().removesuffix(".in"): p
                  for p in src.rglob("*.hpp.in")})
    includes = {name: INCLUDE.findall(path.read_text()) for name, path in files.items()}

    # Headers beside main that no part depends on upwards: they may include only each other.
    shared = {name for name in files if part(name) == "" and name.endswith(".hpp")
              and all(part(target) == "" for target in includes[name])}
    problems = []
    for name, targets in sorted(includes.items()):
        for target in targets:
            if target not in files:
                continue  # a system or generated header
            if target in shared and part(name) != "":
                continue
            if ORDER.index(part(target)) < ORDER.index(part(name)):
                problems.append(f"{name} includes {target}, which lies above it")
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
