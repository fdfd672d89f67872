"""Timer and report of bench/pulsorloc_bench.sh.

  pulsorloc_bench.py time RUNS OUT -- ARGV... [-- ARGV...]...
      spawns every command RUNS times (standard output to /dev/null), the commands taking turns
      run by run in random order, timed around each run, and writes {"results": [{"command", "times", "mean"},
      ...]} to OUT.
  pulsorloc_bench.py report WORK ROUNDS NAME...
      reads WORK/round<r>.json for every round and prints, per command, the mean and median time
      and the median over the rounds of its ratio to the first command (the static floor) and to
      the command named "dynamic" (the dynamic reference), when there is one.
"""
import json
import os
import random
import statistics
import sys
import time


def split_commands(words):
    commands, current = [], None
    for word in words:
        if word == "--":
            current = []
            commands.append(current)
        else:
            current.append(word)
    return commands


def time_commands(runs, out, commands):
    null = os.open(os.devnull, os.O_WRONLY)
    times = [[] for _ in commands]
    # Run by run, every command once, in a fresh random order: a change of the machine's load
    # during the round falls on all commands alike instead of on the ones timed then, and no
    # command always follows the same one (a heavy predecessor slows the next run).
    order = list(range(len(commands)))
    for _ in range(runs):
        random.shuffle(order)
        for i in order:
            argv = commands[i]
            start = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
            os.waitpid(pid, 0)
            times[i].append(time.perf_counter() - start)
    results = [{"command": " ".join(argv), "times": t, "mean": sum(t) / len(t)} for argv, t in zip(commands, times)]
    with open(out, "w") as file:
        json.dump({"results": results}, file)


def report(work, rounds, names):
    per_round = []
    for r in range(rounds):
        with open("%s/round%d.json" % (work, r)) as file:
            per_round.append(json.load(file)["results"])
    references = [("floor", 0)]
    if "dynamic" in names:
        references.append(("dynamic", names.index("dynamic")))
    header = "%-34s %10s %10s" % ("program", "mean us", "median us")
    for reference, _ in references:
        header += " %16s" % ("x " + reference)
    print(header + "   (ratios: median of per-round ratios of means, min .. max)")
    for i, name in enumerate(names):
        times = [t for results in per_round for t in results[i]["times"]]
        line = "%-34s %10.1f %10.1f" % (name, statistics.mean(times) * 1e6, statistics.median(times) * 1e6)
        spans = []
        for _, index in references:
            ratios = [results[i]["mean"] / results[index]["mean"] for results in per_round]
            line += " %16.3f" % statistics.median(ratios)
            spans.append("%.2f .. %.2f" % (min(ratios), max(ratios)))
        print(line + "   (" + "; ".join(spans) + ")")


def main():
    if sys.argv[1] == "time":
        time_commands(int(sys.argv[2]), sys.argv[3], split_commands(sys.argv[4:]))
    elif sys.argv[1] == "report":
        report(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        sys.exit("unknown mode: " + sys.argv[1])


if __name__ == "__main__":
    main()
