#!/usr/bin/env python3
"""The manual page: formats without a warning and tells what README.md tells, and more: the
README leaves every message to it.

    test_man_page.py MAN_PAGE README VERSION [TestCase.test_name ...]
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

PAGE: Path
README: Path
VERSION: str

CODE_SPAN = re.compile(r"`([^`]+)`")


def rendered() -> str:
    """The page as `man -l` shows it, on lines too wide to wrap (so nothing is hyphenated)."""
    result = subprocess.run(["man", "-l", str(PAGE)], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "MANWIDTH": "2000", "LC_ALL": "C", "MANPAGER": "cat",
                                 "PAGER": "cat"})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout


def readme_section(title: str) -> str:
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def as_in_page(span: str) -> str:
    """README writes placeholders as <name>; the page sets them in italics, without brackets."""
    return re.sub(r"<([^<>]+)>", r"\1", span)


class ManPage(unittest.TestCase):
    maxDiff = None

    def lint(self, command: list[str]) -> None:
        result = subprocess.run([*command, str(PAGE)], capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_groff_finds_nothing_to_warn_about(self):
        self.lint(["groff", "-ww", "-man", "-z"])

    def test_mandoc_finds_nothing_to_warn_about(self):
        self.lint(["mandoc", "-T", "lint", "-W", "warning"])

    def test_title_names_this_version(self):
        title = next(line for line in PAGE.read_text().splitlines() if line.startswith(".TH "))
        self.assertIn(f'"addrsync {VERSION}"', title)

    def test_every_exit_status_of_the_readme_is_in_the_page(self):
        # The README lists the statuses and leaves every message to the page.
        section = rendered().split("\nEXIT STATUS\n")[1].split("\nENVIRONMENT\n")[0]
        statuses = re.findall(r"(?m)^\| (\d+) \|", readme_section("Output and exit status"))
        self.assertEqual(statuses, ["0", "1", "2"], "the README's table of statuses was not found")
        for status in statuses:
            self.assertRegex(section, rf"(?m)^ +{status}( |$)")

    def test_every_output_line_of_the_readme_is_in_the_page(self):
        page = rendered()
        lines = [CODE_SPAN.match(line[2:]).group(1)
                 for line in readme_section("Output and exit status").splitlines()
                 if line.startswith("- `")]
        self.assertEqual(len(lines), 4, "the README's list of output lines was not found")
        self.assertEqual([line for line in lines if as_in_page(line) not in page], [])

    def test_every_variable_honoured_is_in_the_page(self):
        environment = rendered().split("\nENVIRONMENT\n")[1].split("\nFILES\n")[0]
        for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE",
                     "SSL_CERT_DIR", "TZ"):
            self.assertRegex(environment, rf"(?m)^ +{name}( |$)")


if __name__ == "__main__":
    PAGE, README, VERSION = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
