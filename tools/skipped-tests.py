#!/usr/bin/env python3
"""Lists every skipped test with its reason from the result files the test
programs wrote (GoogleTest XML, one file per process). tools/test.sh runs it
after ctest so that a test that could not run on this machine is named at the
end of the run. Usage: tools/skipped-tests.py RESULTS_DIR"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET


def reason_of(skipped):
    # GoogleTest's message is "file:line" and the reason on the next line.
    text = (skipped.get("message") or skipped.text or "").strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if len(lines) > 1 and ":" in lines[0] and " " not in lines[0]:
        lines = lines[1:]
    return " ".join(lines) or "(no reason given)"


def main():
    folder = pathlib.Path(sys.argv[1])
    skipped = {}
    unreadable = []
    for path in sorted(folder.glob("*.xml")):
        # A failure message may carry a program's raw bytes, which GoogleTest
        # copies into the file as they are: such bytes must not hide the rest.
        text = path.read_bytes().decode("utf-8", "replace")
        text = re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", "?", text)
        try:
            root = ET.fromstring(text)
        except ET.ParseError:
            unreadable.append(path.name)
            continue
        for case in root.iter("testcase"):
            mark = case.find("skipped")
            if mark is None and case.get("result") != "skipped":
                continue
            name = f"{case.get('classname')}.{case.get('name')}"
            skipped[name] = reason_of(mark) if mark is not None else "(no reason given)"
    if skipped:
        print(f"Skipped tests ({len(skipped)}):")
        for name, reason in sorted(skipped.items()):
            print(f"  {name}: {reason}")
    else:
        print("Skipped tests: none")
    if unreadable:
        # A program that crashed leaves a cut file; ctest reports the crash.
        print("Result files that could not be read: " + ", ".join(unreadable))


if __name__ == "__main__":
    main()
