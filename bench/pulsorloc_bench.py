"""Timer and report of bench/pulsorloc_bench.sh.

  pulsorloc_bench.py time RUNS OUT -- ARGV... [-- ARGV...]...
      spawns every command RUNS times (standard output to /dev/null), the commands taking turns
      run by run in random order, timed around each run, and writes {"results": [{"command", "times", "mean"},
      ...]} to OUT.
  pulsorloc_bench.py report WORK ROUNDS NAME...
      reads WORK/round<r>.json for every round and prints the commands ranked by their ratio to the
      first command (the static floor), each with its mean and median time and its ratios to the
      floor and to the command named "dynamic" (the dynamic reference), when there is one. A ratio
      is the median of the ratios of the pairs of runs made in the same turn, with the middle half
      of those ratios and the number of pairs: a mean, or a ratio of means, moves with every
      outlier of a busy machine.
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


def quartiles(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 4], statistics.median(ordered), ordered[(3 * n) // 4]


def report(work, rounds, names):
    per_round = []
    for r in range(rounds):
        with open("%s/round%d.json" % (work, r)) as file:
            per_round.append(json.load(file)["results"])
    # times[i]: every run of command i, turn by turn across the rounds; runs of the same index were
    # made in the same turn.
    times = [[t for results in per_round for t in results[i]["times"]] for i in range(len(names))]
    references = [("floor", 0)]
    if "dynamic" in names:
        references.append(("dynamic", names.index("dynamic")))

    def pair_ratios(i, j):
        return [a / b for a, b in zip(times[i], times[j])]

    ratios = {(i, j): quartiles(pair_ratios(i, j)) for i in range(len(names)) for _, j in references}
    header = "%-34s %10s %10s" % ("program", "mean us", "median us")
    for reference, _ in references:
        header += " %10s %-16s" % ("x " + reference, "(middle half)")
    print(header.rstrip())
    for i in sorted(range(len(names)), key=lambda i: ratios[(i, 0)][1]):
        line = "%-34s %10.1f %10.1f" % (names[i], statistics.mean(times[i]) * 1e6,
                                         statistics.median(times[i]) * 1e6)
        for _, j in references:
            low, middle, high = ratios[(i, j)]
            line += " %10.3f %-16s" % (middle, "(%.3f .. %.3f)" % (low, high))
        print(line.rstrip())
    print("ratios: medians of %d pairs of runs made in the same turn" % len(times[0]))


def main():
    if sys.argv[1] == "time":
        time_commands(int(sys.argv[2]), sys.argv[3], split_commands(sys.argv[4:]))
    elif sys.argv[1] == "report":
        report(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        sys.exit("unknown mode: " + sys.argv[1])


if __name__ == "__main__":
    main()
