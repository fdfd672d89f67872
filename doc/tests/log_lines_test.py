"""Every keeper has its subsection of the manual's log messages, and every message the keepers
write to the system log is in their manual, with its level.

The messages are the string literals of the keepers' sources that go to syslog: the format of a
syslog(LOG_..., "...") or logErrno(LOG_..., "...") call, the constexpr char arrays that the
system clock keeper passes to its reporting functions (all at error level), and the failure texts
given to keeper::locateAtLoad (error level, alone or followed by ": " and the exception's text). Each conversion (%d,
%s, %zu) stands for a placeholder word in the manual; the text between them must appear as it
is, and the first parenthesised word after it is the entry's level.

Usage: log_lines_test.py MANUAL KEEPER=SOURCE_DIR...   (the registered keepers, cmake/keepers.cmake)
"""

import pathlib
import re
import subprocess
import sys

LEVELS = {"LOG_ERR": "error", "LOG_WARNING": "warning", "LOG_INFO": "info"}
LITERALS = r'((?:\s*"(?:[^"\\]|\\.)*")+)'
CALL = re.compile(r"\b(?:syslog|logErrno)\(\s*(LOG_[A-Z]+),\s*" + LITERALS)
CONSTANT = re.compile(r"\bconstexpr char \w+\[\] =" + LITERALS)
# keeper::locateAtLoad(locate, "failure") logs "failure: <what>", or "failure" alone.
LOAD_FAILURE = re.compile(r"\blocateAtLoad\([^;]*?," + LITERALS + r"\s*\)")


def unquote(literals):
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', literals)
    return "".join(parts).replace('\\"', '"').replace("\\\\", "\\")


def sources(directory):
    """A keeper's sources: its folder's, and its subfolders' but tests/ (programs of its own, such
    as the NIC keeper's phc2sys-guard)."""
    root = pathlib.Path(directory)
    return sorted(p for p in root.rglob("*")
                  if p.suffix in (".cpp", ".h") and "tests" not in p.relative_to(root).parts[:-1])


def messages(source_dirs):
    found = []
    for directory in source_dirs:
        for path in sources(directory):
            text = path.read_text()
            for level, literals in CALL.findall(text):
                # A format of conversions alone ("%s: %s") logs its caller's text, found below.
                if re.search(r"[A-Za-z]", re.sub(r"%[a-z]+", "", unquote(literals))):
                    found.append((path.name, unquote(literals), LEVELS[level]))
            for literals in LOAD_FAILURE.findall(text):
                found.append((path.name, unquote(literals) + ": %s", "error"))
                found.append((path.name, unquote(literals), "error"))
            for literals in CONSTANT.findall(text):
                found.append((path.name, unquote(literals), "error"))
    return found


def rendered(manual):
    text = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", manual],
                          check=True, capture_output=True, text=True).stdout
    return " ".join(text.split())


def level_of(text, message):
    """The level of the manual's entry for message (the first parenthesised word after it)."""
    fragments = re.split(r"%[a-z]+", message)
    body = r"\S{1,12}".join(re.escape(fragment) for fragment in fragments)
    match = re.search(body + r"[^(]*\((\w+)", text)
    return match.group(1) if match else None


def subsections(manual, section):
    """The .SS titles under the manual's .SH section."""
    titles, inside = [], False
    for line in pathlib.Path(manual).read_text().splitlines():
        if line.startswith(".SH "):
            inside = line[4:].strip() == section
        elif inside and line.startswith(".SS "):
            titles.append(line[4:].strip())
    return titles


def main(manual, *keepers):
    text = rendered(manual)
    named = dict(keeper.split("=", 1) for keeper in keepers)
    found = messages(named.values())
    failed = []
    for keeper in named:
        if "lib" + keeper not in subsections(manual, "LOG MESSAGES"):
            failed.append(keeper)
            print(f"FAIL {keeper}: {manual} has no subsection lib{keeper} under LOG MESSAGES")
    for source, message, level in found:
        documented = level_of(text, message)
        if documented != level:
            failed.append(source)
            where = f"documented as {documented}" if documented else "missing"
            print(f"FAIL {source}: {message!r} ({level}) is {where} in {manual}")
    print(f"{len(named) + len(found) - len(failed)} passed, {len(failed)} failed")
    # No message found at all would mean the extraction broke, not a complete manual.
    return 0 if found and not failed else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
