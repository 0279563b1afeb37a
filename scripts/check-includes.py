#!/usr/bin/env python3
"""Checks that every #include "folder/..." under bootstrap/src follows include_rules.txt.

Usage: check-includes.py [SOURCE_ROOT]          check the tree (default: bootstrap/src beside this script)
       check-includes.py --catches-wrong-include  show that a deliberately wrong include fails the check
Exit status 0 when every include is allowed, 1 otherwise, with one line per offending include.
"""
import pathlib
import re
import shutil
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def read_rules(root):
    rules = {}
    for number, line in enumerate((root / "include_rules.txt").read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, allowed = line.partition(":")
        if not sep:
            raise SystemExit(f"include_rules.txt:{number}: expected 'folder: allowed ...'")
        rules[folder.strip()] = set(allowed.split())
    return rules


def violations(root):
    rules = read_rules(root)
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        relative = path.relative_to(root)
        if len(relative.parts) == 1:
            continue  # the entry point sits above every folder
        folder = relative.parts[0]
        if folder not in rules:
            found.append(f"{relative}: the folder {folder} has no line in include_rules.txt")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            # Only our own folders are ruled; test helpers ("support/...") and libraries are not.
            if target == folder or target not in rules:
                continue
            if target not in rules[folder]:
                found.append(f"{relative}:{number}: {folder} may not include {target} ({line.strip()})")
    return found


def main():
    here = pathlib.Path(__file__).resolve().parent
    default_root = here.parent / "bootstrap" / "src"
    if sys.argv[1:] == ["--catches-wrong-include"]:
        with tempfile.TemporaryDirectory() as temp:
            copy = pathlib.Path(temp) / "src"
            shutil.copytree(default_root, copy, ignore=shutil.ignore_patterns("fuzz_seeds"))
            if violations(copy):
                print("the tree already breaks the rules; fix that first")
                return 1
            # base is the lowest layer: an include upwards from it must be caught.
            (copy / "base" / "wrong_way.hpp").write_text('#pragma once\n#include "update/error.hpp"\n')
            found = violations(copy)
            if len(found) == 1 and "base may not include update" in found[0]:
                print(f"caught: {found[0]}")
                return 0
            print(f"the wrong include was not reported as expected: {found}")
            return 1
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_root
    found = violations(root)
    for line in found:
        print(line)
    if not found:
        print("every include follows include_rules.txt")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
