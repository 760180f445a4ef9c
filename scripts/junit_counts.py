#!/usr/bin/env python3
"""Reads ctest's JUnit file and prints 'PASSED FAILED SKIPPED' on the first
line, then one line per skipped test with the reason it gave."""
import sys
import xml.etree.ElementTree as ET


def reason(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith("Skipped"):
            rest = [l.strip() for l in lines[i + 1:] if l.strip() and not l.startswith("[")]
            return rest[0] if rest else "(no reason given)"
    return "(no reason given)"


def main(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("0 1 0")
        print(f"cannot read {path}: {e}")
        return
    passed = failed = skipped = 0
    skips = []
    for case in root.iter("testcase"):
        status = case.get("status", "run")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled", "skipped"):
            skipped += 1
            skips.append(f"{case.get('name')}: {reason(case)}")
        else:
            passed += 1
    print(passed, failed, skipped)
    for s in skips:
        print(s)


if __name__ == "__main__":
    main(sys.argv[1])
