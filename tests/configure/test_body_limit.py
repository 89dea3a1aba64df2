#!/usr/bin/env python3
"""A body limit the target cannot hold fails the build, with a message that says so.

    test_body_limit.py --source DIR --processor P --size-t-bytes N -- CMAKE_ARGS...

Configures the project (without tests) for the same target as the calling build, with limits
at and past the largest that the target's size_t and curl_off_t hold, and compiles the program's
configured limits header with the target's compiler: the largest must compile, anything past it
must fail with the header's own words rather than wrap (4294967296 would become 0 on a 32-bit
size_t). One build tree is configured again for each limit, as a user corrects a setting.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

CURL_OFF_T_BYTES = 8  # curl_off_t is 64-bit on every Debian architecture


def configure(source: str, build: str, cmake_args: list[str],
              limit: str) -> subprocess.CompletedProcess:
    return subprocess.run(["cmake", "-S", source, "-B", build, "-DBUILD_TESTING=OFF",
                           f"-DADDRSYNC_MAX_BODY_BYTES={limit}", *cmake_args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          check=False, timeout=120)


def compile_limits(build: Path) -> subprocess.CompletedProcess:
    """The program's limits header, compiled alone by the tree's C++ compiler."""
    # What the first configure found, a toolchain file's compiler included.
    found = next(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")).read_text()
    compiler = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)$', found, re.MULTILINE).group(1)
    generated = build / "src" / "generated" / "addrsync"
    source = build / "limits_check.cpp"
    source.write_text('#include "base/built_in_limits.hpp"\n')
    return subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{generated}",
                           str(source)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=False, timeout=120)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--processor", required=True)
    parser.add_argument("--size-t-bytes", type=int, required=True)
    args, cmake_args = parser.parse_known_args()
    cmake_args = [arg for arg in cmake_args if arg != "--"]

    size_max = 2 ** (8 * args.size_t_bytes) - 1
    curl_off_max = 2 ** (8 * CURL_OFF_T_BYTES - 1) - 1
    largest = min(size_max, curl_off_max)
    # What the header says past the largest: the type that cannot hold it first.
    too_large = f"does not fit this target's {'size_t' if size_max < curl_off_max else 'curl_off_t'}"
    not_decimal = "is not a decimal number of bytes"
    cases = [  # limit, None if accepted or what the refusal says after "ADDRSYNC_MAX_BODY_BYTES=N"
        (str(largest), None),
        (str(largest + 1), too_large),
        (str(10 ** 20), not_decimal),  # past any integer type
        ("0100", not_decimal),  # C++ would read it as octal 64
        ("64MiB", not_decimal),
    ]
    failures = []
    with tempfile.TemporaryDirectory(prefix="addrsync-limit-") as build:
        for limit, refusal in cases:
            configured = configure(args.source, build, cmake_args, limit)
            if configured.returncode != 0:
                failures.append(f"{limit}: configure failed:\n{configured.stdout}"
                                f"{configured.stderr}")
                continue
            result = compile_limits(Path(build))
            if refusal is None:
                if result.returncode != 0:
                    failures.append(f"{limit}: refused (status {result.returncode}):\n"
                                    f"{result.stderr}")
                continue
            expected = f"ADDRSYNC_MAX_BODY_BYTES={limit} {refusal}"
            if refusal is too_large:
                expected += f" ({args.processor})"
            if result.returncode == 0 or expected not in result.stderr:
                failures.append(f"{limit}: status {result.returncode}, expected a failure with "
                                f"\"{expected}\" in:\n{result.stderr}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
