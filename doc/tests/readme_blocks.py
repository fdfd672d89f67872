"""The README's shell blocks run as written.

Every ```sh block of the README carries a mark on the line before it, an HTML comment that the
rendered page does not show:

    <!-- readme-test: build -->       run against the build tree (build/native), here
    <!-- readme-test: installed -->   run where the kit's packages are installed (the package
                                      stage runs these, tests/packages/beside.sh)
    <!-- readme-test: no: REASON -->  not run, for REASON

A block without a mark fails the test. The commands of a block that is run (its lines joined where
they end in a backslash) run one after the other in the tests' sandbox, which hides the service's
files of the machine, from a working directory that holds the source tree's entries and
build/native (the build tree); each must exit with status 0, and one whose comment reads
"# prints TEXT" must print TEXT on standard output. Prints one PASS/FAIL line per command, and
the blocks not run with their reasons.

Usage: readme_blocks.py README (--build BUILD_DIR | --installed)
"""

import argparse
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "sandbox"))
from sandbox import without_machine_layout  # noqa: E402

MARK = re.compile(r"^<!-- readme-test: (build|installed|no: (.+)) -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
SHELLS = ("sh", "bash", "shell", "console")
PRINTS = re.compile(r"#\s*prints (.+)$")


def blocks(readme):
    """(line number, kind, reason, commands) for every shell block; kind None when unmarked."""
    lines = open(readme, encoding="utf-8").read().splitlines()
    found = []
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if not fence:
            index += 1
            continue
        end = index + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if fence.group(1) in SHELLS:
            mark = MARK.match(lines[index - 1]) if index > 0 else None
            kind = None if mark is None else ("no" if mark.group(2) else mark.group(1))
            found.append((index + 1, kind, mark.group(2) if mark else None, commands(lines[index + 1:end])))
        index = end + 1
    return found


def commands(body):
    """The block's commands: continuation lines joined, blank lines dropped."""
    joined, pending = [], ""
    for line in body:
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        text = (pending + line).strip()
        pending = ""
        if text:
            joined.append(text)
    return joined


def expected_output(command):
    match = PRINTS.search(command)
    return match.group(1).strip() if match else None


# The working directory: the source tree's entries, and build/native for the build tree. The
# block's commands run one after the other in it, each in a subshell, each with its own output.
SCRIPT = """set -o pipefail
work="$QVSANDBOX_SCRATCH/work"
mkdir -p "$work/build"
for entry in "$QV_README_SOURCE"/* "$QV_README_SOURCE"/.[!.]*; do
    case "${entry##*/}" in build | .git) ;; *) [ -e "$entry" ] && ln -s "$entry" "$work/" ;; esac
done
[ -z "$QV_README_BUILD" ] || ln -s "$QV_README_BUILD" "$work/build/native"
cd "$work"
mapfile -t commands <"$QV_README_OUT/commands"
for i in "${!commands[@]}"; do
    (eval "${commands[i]}") >"$QV_README_OUT/$i.out" 2>"$QV_README_OUT/$i.err" </dev/null
    echo $? >"$QV_README_OUT/$i.status"
done
"""


def run_block(block, source, build, program):
    """[(status, stdout, stderr)] of each command, run in one sandbox."""
    with tempfile.TemporaryDirectory(prefix="qvkit-readme-") as out:
        with open(os.path.join(out, "commands"), "w") as listing:
            listing.write("".join(command + "\n" for command in block))
        env = dict(os.environ, QV_README_SOURCE=source, QV_README_BUILD=build or "", QV_README_OUT=out)
        result = without_machine_layout(program).run(["bash", "-c", SCRIPT], env=env, timeout=1200)
        outcomes = []
        for i in range(len(block)):
            try:
                with open(os.path.join(out, "%d.status" % i)) as status:
                    code = int(status.read())
                streams = [open(os.path.join(out, "%d.%s" % (i, name)), "rb").read() for name in ("out", "err")]
            except (OSError, ValueError):
                code, streams = -1, [result.stdout, result.stderr]
            outcomes.append((code, streams[0], streams[1]))
        return outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--build")
    where.add_argument("--installed", action="store_true")
    options = parser.parse_args()
    readme = os.path.abspath(options.readme)
    source = os.path.dirname(readme)
    wanted = "installed" if options.installed else "build"
    # The sandbox hides the service's files of the machine for the processor of the programs run.
    program = "/usr/bin/qvtk" if options.installed else os.path.join(options.build, "tools", "qvtk", "qvtk")
    passed = failed = 0
    for line, kind, reason, block in blocks(readme):
        if kind is None:
            print("FAIL README.md:%d: a shell block without a readme-test mark" % line)
            failed += 1
        elif kind == "no":
            print("     README.md:%d: not run: %s" % (line, reason))
        elif kind == wanted:
            for command, (code, stdout, stderr) in zip(block, run_block(block, source, options.build, program)):
                problem = None
                if code != 0:
                    problem = "exit status %d" % code
                elif expected_output(command) and expected_output(command) not in stdout.decode():
                    problem = "no %r on standard output" % expected_output(command)
                if problem is None:
                    print("PASS README.md:%d: %s" % (line, command))
                    passed += 1
                else:
                    print("FAIL README.md:%d: %s: %s" % (line, command, problem))
                    for stream in (stdout, stderr):
                        for text in stream.decode("utf-8", "replace").splitlines()[-20:]:
                            print("     " + text)
                    failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
