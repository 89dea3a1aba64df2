#!/usr/bin/env python3
"""Only a 3.11 release of nlohmann/json configures the project.

    test_json_version.py --source DIR -- CMAKE_ARGS...

Configures the project (without tests) against stand-ins for nlohmann/json's CMake package that
differ only in their version, each with a copy of the version file Debian's package installs:
3.11 releases must be taken, 3.12 and later refused in the project's own words. (An older one
is find_package's own business: it passes over it and searches on.)
One build tree is configured again for each version, as a user corrects a setting.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

VERSION_FILE = Path("/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake")
# What find_package needs of the package besides its version: the target the program links.
CONFIG = """include(FindPackageHandleStandardArgs)
set(${CMAKE_FIND_PACKAGE_NAME}_CONFIG ${CMAKE_CURRENT_LIST_FILE})
find_package_handle_standard_args(nlohmann_json CONFIG_MODE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
endif()
"""
NOT_3_11 = "is not a 3.11 release"


def stand_in(root: Path, version: str, template: str) -> Path:
    directory = root / f"nlohmann_json-{version}"
    directory.mkdir()
    installed = template.split('set(PACKAGE_VERSION "', 1)[1].split('"', 1)[0]
    (directory / "nlohmann_jsonConfigVersion.cmake").write_text(template.replace(
        f'set(PACKAGE_VERSION "{installed}")', f'set(PACKAGE_VERSION "{version}")'))
    (directory / "nlohmann_jsonConfig.cmake").write_text(CONFIG)
    return directory


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    args, cmake_args = parser.parse_known_args()
    cmake_args = [arg for arg in cmake_args if arg != "--"]
    template = VERSION_FILE.read_text()
    cases = [  # version, None if taken or what the refusal says
        ("3.11.0", None),
        ("3.11.2", None),
        ("3.11.3", None),
        ("3.12.0", NOT_3_11),
        ("3.13.1", NOT_3_11),
    ]
    failures = []
    with tempfile.TemporaryDirectory(prefix="addrsync-json-version-") as scratch:
        root, build = Path(scratch), Path(scratch) / "build"
        for version, refusal in cases:
            configured = subprocess.run(
                ["cmake", "-S", args.source, "-B", str(build), "-DBUILD_TESTING=OFF",
                 f"-Dnlohmann_json_DIR={stand_in(root, version, template)}", *cmake_args],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False,
                timeout=120)
            output = configured.stdout + configured.stderr
            words = " ".join(output.split())  # CMake breaks a message's lines
            if refusal is None and configured.returncode != 0:
                failures.append(f"{version}: refused:\n{output}")
            elif refusal is not None and (configured.returncode == 0 or refusal not in words):
                failures.append(f"{version}: status {configured.returncode}, expected a refusal "
                                f"with \"{refusal}\" in:\n{output}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
