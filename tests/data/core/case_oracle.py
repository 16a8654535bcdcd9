# Rerun by hand: python3 tests/data/core/case_oracle.py | head
# Case-mapping oracle for the UTF-16 case functions, read by Utf16Case_test.
#
# Prints "cp lower upper" (hex) for every BMP code point that Unicode 5.0
# already had, taking the mappings from Python's own str.lower()/str.upper().
# A "-" marks a mapping the test must skip:
#  - Python maps through a newer Unicode, so a result that is newer than 5.0
#    (or more than one character) has no 5.0 simple-mapping counterpart;
#  - the tables hold letters only: lower-casing is checked for upper-case
#    letters (Lu), upper-casing for lower-case letters (Ll), and for every
#    other character only where Python leaves it unchanged.
import os
import sys
import unicodedata

# The DerivedAge.txt reader is shared with the table generator in tools/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from unicode_ages import load_ages  # noqa: E402



def main():
    ages = load_ages()

    def old(cp):
        return ages.get(cp, (99,)) <= (5, 0)

    def expected(cp, mapped, letter_category):
        if len(mapped) != 1 or not old(ord(mapped)):
            return "-"
        if ord(mapped) != cp and unicodedata.category(chr(cp)) != letter_category:
            return "-"
        return f"{ord(mapped):04X}"

    out = []
    for cp in range(0x10000):
        if 0xD800 <= cp <= 0xDFFF or not old(cp):
            continue
        ch = chr(cp)
        out.append(f"{cp:04X} {expected(cp, ch.lower(), 'Lu')} {expected(cp, ch.upper(), 'Ll')}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
