"""Allocation-failure sweep: runs a command once to count its allocations, then once for every N
with the N-th allocation failing, and once for every N with every allocation from the N-th on
failing (libqvfailalloc.so preloaded), and checks that each run ends in a defined result.

Usage: sweep.py --shim LIB --expect pulsorloc|keeper [--workers N] -- COMMAND...

Defined results:
  pulsorloc  the output of the run without failures (same exit status, standard output and
             standard error), or a message on standard error, nothing on standard output, exit 1;
  keeper     (keeper_host) a failed dlopen (exit 2), or exit 0 with one line per call whose status
             code is one of the catalogue's and whose error data is "-" or a JSON object.
An abort or any other result fails the sweep, unless the failed allocation was made while the
dynamic loader loaded a library or ran a library's initialiser, with none of our code (the
command, or --ours) between the loader and the allocation: such runs are counted and reported as
failures inside the loader or another project's initialiser, which no code of ours can mend (the
allocation library records the call stack of the first failed allocation). Runs in the tests' sandbox
(tests/fixtures/sandbox: no CAP_SYS_TIME) whose /dev/log is a socket of this script, so the real
system log never sees the failures.
"""

import argparse
import concurrent.futures
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "sandbox"))
from sandbox import LOG_WARNING, Sandbox, parse_syslog  # noqa: E402

CODES = {0, -1, -52000, -52002, -52005, -52006, -52008, -52024}


class LogSink:
    """/dev/log replaced by a socket that is read at once, so that no logging process ever waits
    for a full receive buffer; it keeps the number of warnings per tag (each run has its own)."""

    def __init__(self):
        subprocess.run(["umount", "-l", "/dev/log"], check=False, stderr=subprocess.DEVNULL)
        if os.path.lexists("/dev/log"):
            os.unlink("/dev/log")
        self.warnings = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.sock.settimeout(0.5)
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.running = True
        self.thread.start()

    def _drain(self):
        while True:
            try:
                message = parse_syslog(self.sock.recv(1 << 16))
            except socket.timeout:
                if not self.running:
                    return
                continue
            if message.level == LOG_WARNING:
                with self.lock:
                    self.warnings[message.tag] = self.warnings.get(message.tag, 0) + 1

    def finish(self):
        """Waits until every message sent so far has been read."""
        self.running = False
        self.thread.join()


def run(command, shim, env_extra, tag="reference"):
    """Runs command with the allocation library; tag becomes its argv[0] and so its log tag."""
    env = dict(os.environ, LD_PRELOAD=shim, **env_extra)
    proc = subprocess.run([tag] + command[1:], executable=command[0], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def read_trace(path):
    """The (object, symbol) of the latest failed allocation's frames, innermost first."""
    try:
        with open(path) as trace:
            lines = trace.read().splitlines()
    except FileNotFoundError:
        return []
    frames = []
    for line in lines:
        obj, _, sym = line.partition(" ")
        frames.append((os.path.realpath(obj), sym))
    return frames


def foreign_origin(trace, shim, ours):
    """The library the loader was loading or initialising when the allocation failed, or None when
    the allocation was not made inside the loader, or our code lies between the two."""
    inner = []
    for obj, sym in trace:
        if obj == shim:
            continue
        if os.path.basename(obj).startswith("ld-linux"):
            if any(frame in ours for frame in inner):
                return None
            if inner:
                return "initialiser of " + os.path.basename(inner[-1])
            if any(s == "__tls_get_addr" for _, s in trace):
                return "thread-local storage of a loaded library"
            return "the dynamic loader"
        inner.append(obj)
    return None


def shape(output):
    """The keys of key=path lines or of the JSON object's member lines, or one line."""
    lines = output.split(b"\n")
    if len(lines) == 2:
        return [b"one line"]
    return [line.split(b"=", 1)[0] if b"=" in line else line.split(b'":"', 1)[0] for line in lines]


def judge_pulsorloc(result, reference, warnings):
    rc, out, err = result
    if result == reference:
        return "right output"
    if rc == 1 and out == b"" and err.endswith(b"\n") and err.strip():
        return "message and exit 1"
    # A failed directory query is replaced by its fallback, with a warning in the system log.
    if rc == 0 == reference[0] and err == b"" and shape(out) == shape(reference[1]) and warnings > 0:
        return "fallback paths, with a warning in the system log"
    return None


def judge_keeper(result, reference, warnings):
    rc, out, _ = result
    if rc == 2 and out.startswith(b"dlopen failed: "):
        return "failed dlopen"
    if rc != 0:
        return None
    lines = out.decode("utf-8", "replace").split("\n")
    # The calls' lines (the cross-timestamped read's where the keeper has it), then the maximum.
    calls = len(lines) - 3
    if calls not in (2, 3) or not lines[calls].startswith("max ") or lines[calls + 1:] != ["finalize", ""]:
        return None
    codes = []
    for line, call in zip(lines[:calls], ("initialize", "getTime", "getCrossTimestamp")):
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[0] != call or int(parts[1]) not in CODES:
            return None
        if parts[2] != "-":
            try:
                if not isinstance(json.loads(parts[2]), dict):
                    return None
            except ValueError:
                return None
        codes.append(parts[1])
    if result == reference:
        return "right output"
    return "status codes %s, %s" % ("/".join(codes), lines[calls])


def first_line(result):
    rc, _, err = result
    lines = err.decode("utf-8", "replace").strip().splitlines()
    return "exit %d: %s" % (rc, lines[0] if lines else "no message")


def shown(data):
    text = data.decode("utf-8", "replace").strip()
    return text if len(text) < 300 else text[:300] + "..."


def ranges(numbers):
    numbers = sorted(numbers)
    parts = []
    start = previous = numbers[0]
    for n in numbers[1:] + [None]:
        if n is not None and n == previous + 1:
            previous = n
            continue
        parts.append(str(start) if start == previous else "%d-%d" % (start, previous))
        if n is not None:
            start = previous = n
    return ",".join(parts)


def sweep(options):
    judge = judge_pulsorloc if options.expect == "pulsorloc" else judge_keeper
    with tempfile.TemporaryDirectory(prefix="qvsweep-") as tmp:
        sink = LogSink()
        count_path = os.path.join(tmp, "count")
        reference = run(options.command, options.shim, {"QV_FAILALLOC_COUNT": count_path})
        with open(count_path) as count_file:
            total = int(count_file.read())
        if judge(reference, reference, 0) is None or reference[0] not in (0, 1):
            print("the run without failures does not end in a defined result: exit %d\n%s\n%s"
                  % (reference[0], shown(reference[1]), shown(reference[2])))
            return 1
        cases = [(n, mode) for n in range(1, total + 1) for mode in ("at", "from")]

        shim = os.path.realpath(options.shim)
        ours = {os.path.realpath(path) for path in [options.command[0]] + options.ours}

        def one(case):
            n, mode = case
            trace_path = os.path.join(tmp, "trace-%d-%s" % case)
            extra = {"QV_FAILALLOC_AT": str(n), "QV_FAILALLOC_TRACE": trace_path}
            if mode == "from":
                extra["QV_FAILALLOC_FROM"] = "1"
            return case, run(options.command, options.shim, extra, "sweep-%d-%s" % case), trace_path

        with concurrent.futures.ThreadPoolExecutor(max_workers=options.workers) as pool:
            runs = list(pool.map(one, cases))
        sink.finish()

        outcomes = {}
        failures = {}
        for case, result, trace_path in runs:
            verdict = judge(result, reference, sink.warnings.get("sweep-%d-%s" % case, 0))
            if verdict is None:
                origin = foreign_origin(read_trace(trace_path), shim, ours)
                if origin is not None:
                    verdict = "inside the loader, %s (%s)" % (origin, first_line(result))
            if verdict is None:
                failures.setdefault(first_line(result), []).append(case)
            else:
                outcomes[verdict] = outcomes.get(verdict, 0) + 1
    print("%s: %d allocations, %d runs (the N-th failing, and all from the N-th on)"
          % (" ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(options.command)),
             total, len(cases)))
    for verdict in sorted(outcomes):
        print("  %6d  %s" % (outcomes[verdict], verdict))
    print("  %6d  undefined results" % sum(len(cases) for cases in failures.values()))
    for what, cases in sorted(failures.items()):
        print("    %s" % what)
        for mode, label in (("at", "failing alone"), ("from", "failing with all after it")):
            numbers = [n for n, m in cases if m == mode]
            if numbers:
                print("      allocation %s %s" % (ranges(numbers), label))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shim", required=True)
    parser.add_argument("--expect", choices=("pulsorloc", "keeper"), required=True)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--ours", action="append", default=[], help="a library of ours the command loads")
    parser.add_argument("--file", nargs=2, action="append", default=[], metavar=("PATH", "TEXT"),
                        help="a file the namespace holds (under an --overlay directory)")
    parser.add_argument("--overlay", action="append", default=[], help="a directory to overlay")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    if options.inside:
        return sweep(options)
    # Again, inside the sandbox, with a /dev of its own.
    argv = [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
    box = Sandbox(overlays=options.overlay)
    for path, text in options.file:
        box.write(path, text.encode())
    result = box.run(argv, timeout=3000)
    sys.stdout.write(result.stdout.decode("utf-8", "replace"))
    sys.stderr.write(result.stderr.decode("utf-8", "replace"))
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
