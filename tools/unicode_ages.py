"""The Unicode version that introduced each code point, from the machine's
DerivedAge.txt (package unicode-data). Shared by tools/gen_case_tables.py and
the case-mapping oracle of the tests."""

DERIVED_AGE = "/usr/share/unicode/DerivedAge.txt"


def version(text):
    return tuple(int(x) for x in text.split("."))


def load_ages(path=DERIVED_AGE):
    """Maps code point -> (major, minor) of the version that added it."""
    ages = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, age = (x.strip() for x in line.split(";"))
            lo, _, hi = cps.partition("..")
            for cp in range(int(lo, 16), int(hi or lo, 16) + 1):
                ages[cp] = version(age)
    return ages
