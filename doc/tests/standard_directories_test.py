"""The manual pulsorloc(1) and the installed header qvrelocations.h list the standard directories
that a relocation library is asked about in the order of the defaults table, every one of them.

The manual lists them as ".BR name ," lines after the sentence that ends in "in this order:", the
header in its opening comment after "in this order:", up to the semicolon.

Usage: standard_directories_test.py MANUAL HEADER NAME...   (the defaults table's names, in order)
"""

import re
import sys


def manual_list(path):
    lines = open(path).read().splitlines()
    start = next((i for i, line in enumerate(lines) if line.rstrip().endswith("in this order:")), None)
    names = []
    for line in lines[start + 1:] if start is not None else []:
        match = re.match(r"\.BR (\S+) [,.]$", line)
        if not match:
            break
        names.append(match.group(1))
    return names


def header_list(path):
    comment = open(path).read().split("*/", 1)[0]
    match = re.search(r"in this order:(.*?);", comment, re.DOTALL)
    text = match.group(1) if match else ""
    return [name.strip(" *\n") for name in text.split(",") if name.strip(" *\n")]


def main(manual, header, *names):
    failed = 0
    for path, listed in ((manual, manual_list(manual)), (header, header_list(header))):
        if listed == list(names):
            print(f"PASS {path}: the table's {len(names)} names in order")
        else:
            failed += 1
            print(f"FAIL {path}: lists {listed}, the defaults table has {list(names)}")
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
