#!/usr/bin/env python3
"""Checks that the includes between the parts of src/ run one way only.

    check-layers.py SRC_DIR

The parts, from the top: the run sequence (the files at the top of src/), dns_sync/,
exchange/, https/ and base/. A file may include its own part's headers and those of the parts
below it; anything else is an include arrow pointing up, which would make the parts a cycle. A
file in a folder that is not a part is a finding too, so that a new folder is placed on purpose.
A part other than base/ is seen from the other parts through its face alone, the one header
named in FACES.
"""

import re
import sys
from pathlib import Path

ORDER = ["", "dns_sync", "exchange", "https", "base"]  # top to bottom; "" is the run sequence
# Each part's face: the one header that the other parts may include. base/ has no single face.
FACES = {"dns_sync": "dns_sync/dns_sync.hpp", "exchange": "exchange/exchange.hpp",
         "https": "https/client.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def part(path: str) -> str:
    return path.split("/", 1)[0] if "/" in path else ""


def main() -> int:
    src = Path(sys.argv[1])
    files = {p.relative_to(src).as_posix(): p for p in src.rglob("*.[ch]pp")}
    # Configured headers are included under the name they are written to.
    files.update({p.relative_to(src).as_posix().removesuffix(".in"): p
                  for p in src.rglob("*.hpp.in")})
    problems = [f"{name} is in no part ({', '.join(p or 'src/' for p in ORDER)})"
                for name in sorted(files) if part(name) not in ORDER]
    for name, path in sorted(files.items()):
        if part(name) not in ORDER:
            continue
        for target in INCLUDE.findall(path.read_text()):
            if target not in files or part(target) not in ORDER:
                continue  # a system header
            if ORDER.index(part(target)) < ORDER.index(part(name)):
                problems.append(f"{name} includes {target}, which lies above it")
            elif part(target) != part(name) and FACES.get(part(target), target) != target:
                problems.append(f"{name} includes {target}, which is internal to "
                                f"{part(target)}/ (its face is {FACES[part(target)]})")
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
