#!/usr/bin/env python3
"""Paired runs of whole processes: wall time and peak memory side by side.

    python3 bench/paired.py [options] [--label A] [--stdout F] [--size F] -- CMD_A...
                            ::: [--label B] ... -- CMD_B... [::: ...]

Each command runs once per round, pinned to one core (or to one set of
cores, for a command that runs threads: --core 13,14); the order is reversed
every other round (A B, B A, ...) so that a machine growing slower or faster
during the run weighs on all commands alike. Warm-up rounds are run first
and not counted. Per command it reports the median wall time, the median
peak resident memory (the rusage that wait4 returns: the process and the
children it waited for; a small launcher compiled at the start keeps this
driver's own memory out of the figure) and, against the first command, the median of the
per-round ratios time(command) / time(first) with their minimum and maximum.
Ratios of runs in the same round are what a figure should quote; absolute
times depend on the machine and on what else it is doing.

A command's standard input is /dev/null and its standard output goes to
/dev/null unless --stdout names a file (truncated before every run). --size
names a file whose size after the run is reported (an output file the
command writes). A command that exits with a status other than 0 (or than
--expect-status) stops the run with its standard error shown, unless
--keep-going is given.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SEPARATOR = ":::"
GROUP_OPTIONS = ("--label", "--stdout", "--size", "--expect-status")
VALUE_OPTIONS = ("--rounds", "--warmup", "--core", "--timeout", "--title", "--json-out")


class Command:
    def __init__(self, label, argv, stdout, size, expect):
        self.label = label
        self.argv = argv
        self.stdout = stdout
        self.size = size
        self.expect = expect
        self.times = []
        self.rss_kb = []
        self.cpu = []
        self.sizes = []
        self.failures = []


def parse_group(words, index):
    parser = argparse.ArgumentParser(prog="command group", add_help=False)
    parser.add_argument("--label")
    parser.add_argument("--stdout")
    parser.add_argument("--size")
    parser.add_argument("--expect-status", type=int, default=0)
    if "--" in words:
        cut = words.index("--")
        options, argv = words[:cut], words[cut + 1:]
    else:
        options, argv = [], words
    args = parser.parse_args(options)
    if not argv:
        raise SystemExit(f"paired.py: command {index + 1} is empty")
    label = args.label or (chr(ord("A") + index) if index < 26 else str(index + 1))
    return Command(label, argv, args.stdout, args.size, args.expect_status)


def split_groups(words):
    groups, current = [], []
    for word in words:
        if word == SEPARATOR:
            groups.append(current)
            current = []
        else:
            current.append(word)
    groups.append(current)
    return groups


# The process that starts each command. A process started from this driver
# would inherit its memory high-water mark (Linux keeps the largest mark of
# the images a process has executed), so a command's peak would never read
# below the interpreter's ~13 MB; a small C launcher forks the command from
# its own 1 MB image, pins it, times it and reports the rusage of wait4.
LAUNCHER_SOURCE = r"""
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int report = atoi(argv[1]);
  /* "-1": not pinned; else one core or a list of them, "13,14". */
  if (atoi(argv[2]) >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (char* at = argv[2]; *at != '\0';) {
      char* end;
      long core = strtol(at, &end, 10);
      if (end == at || core < 0 || core >= CPU_SETSIZE) { fprintf(stderr, "bad core list %s\n", argv[2]); return 2; }
      CPU_SET((int)core, &set);
      at = *end == ',' ? end + 1 : end;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) { perror("sched_setaffinity"); return 2; }
  }
  struct timespec start, end;
  struct rusage usage;
  int status;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) { perror("fork"); return 2; }
  if (pid == 0) {
    close(report);
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    _exit(127);
  }
  if (wait4(pid, &status, 0, &usage) < 0) { perror("wait4"); return 2; }
  clock_gettime(CLOCK_MONOTONIC, &end);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  dprintf(report, "%lld %ld %ld %ld %d\n",
          (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec),
          usage.ru_maxrss, (long)(usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec),
          (long)(usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec), code);
  return 0;
}
"""


def build_launcher(directory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        return None
    source = os.path.join(directory, "launch.c")
    binary = os.path.join(directory, "launch")
    with open(source, "w") as f:
        f.write(LAUNCHER_SOURCE)
    result = subprocess.run([compiler, "-O2", "-o", binary, source], capture_output=True)
    return binary if result.returncode == 0 else None


def core_list(text):
    """One core or a comma-separated list of them, as taskset -c takes them."""
    cores = [int(word) for word in text.split(",")]
    if not cores or min(cores) < 0:
        raise ValueError(text)
    return ",".join(str(core) for core in cores)


def run_once(command, core, timeout, launcher):
    """One run: (seconds, peak RSS in KB, CPU seconds, exit status, stderr tail)."""
    out = open(command.stdout, "wb") if command.stdout else subprocess.DEVNULL
    err = tempfile.TemporaryFile()
    read_end, write_end = os.pipe()
    try:
        if launcher:
            argv = [launcher, str(write_end), str(core if core is not None else -1)] + command.argv
            pass_fds = (write_end,)
        else:
            argv = (["taskset", "-c", str(core)] if core is not None else []) + command.argv
            pass_fds = ()
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True, pass_fds=pass_fds)
        os.close(write_end)
        write_end = -1
        expired = []
        timer = None
        if timeout:
            def kill():
                expired.append(True)
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            timer = threading.Timer(timeout, kill)
            timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        except KeyboardInterrupt:
            os.killpg(process.pid, signal.SIGKILL)
            os.wait4(process.pid, 0)
            raise
        seconds = time.perf_counter() - start
        if timer:
            timer.cancel()
        report = os.read(read_end, 4096).decode().split()
        err.seek(0)
        tail = err.read()[-2000:].decode("utf-8", "replace")
        if expired:
            return seconds, 0, 0.0, "timeout", tail
        if launcher:
            if len(report) != 5:
                return seconds, 0, 0.0, f"launcher failed ({os.waitstatus_to_exitcode(status)})", tail
            nanoseconds, rss, user, system, code = (int(word) for word in report)
            return nanoseconds / 1e9, rss, (user + system) / 1e6, code, tail
        return (seconds, usage.ru_maxrss, usage.ru_utime + usage.ru_stime,
                os.waitstatus_to_exitcode(status), tail)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
        if command.stdout:
            out.close()
        err.close()


def ratio_summary(numerator, denominator):
    ratios = [a / b for a, b in zip(numerator.times, denominator.times)
              if a == a and b == b and b > 0]
    if not ratios:
        return None
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)}


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] [--label A] -- CMD_A... ::: [--label B] -- CMD_B... [::: ...]")
    parser.add_argument("--rounds", type=int, default=5, help="counted rounds (default 5)")
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted (default 1)")
    parser.add_argument("--core", type=core_list, help="pin every command to this core, or to these "
                        "cores (13,14), as taskset -c does "
                        "(default: $BENCH_CORE, else not pinned)")
    parser.add_argument("--timeout", type=float, help="seconds after which a run is killed and "
                        "counts as failed")
    parser.add_argument("--keep-going", action="store_true",
                        help="on a failed run, drop that command from the later rounds and go on "
                    "with the others instead of stopping")
    parser.add_argument("--json", action="store_true", help="print the results as JSON instead of a table")
    parser.add_argument("--json-out", metavar="FILE", help="also write the results as JSON to FILE")
    parser.add_argument("--title", help="a line printed above the table (and kept in the JSON)")
    # The options of the run come before the first command group; everything
    # after that belongs to the groups (a command may well have a --json).
    words = sys.argv[1:]
    cut = 0
    while cut < len(words):
        word = words[cut]
        if word in GROUP_OPTIONS or word == "--" or not word.startswith("-"):
            break
        cut += 2 if word in VALUE_OPTIONS else 1
    options = parser.parse_args(words[:cut])
    rest = words[cut:]
    if not rest:
        parser.error("no commands given")
    if options.rounds < 1 or options.warmup < 0:
        parser.error("--rounds must be at least 1 and --warmup at least 0")
    core = options.core
    if core is None and os.environ.get("BENCH_CORE"):
        core = core_list(os.environ["BENCH_CORE"])

    commands = [parse_group(words, i) for i, words in enumerate(split_groups(rest))]
    labels = [c.label for c in commands]
    if len(set(labels)) != len(labels):
        parser.error("labels must differ")

    scratch = tempfile.TemporaryDirectory(prefix="paired-")
    launcher = build_launcher(scratch.name)
    if not launcher:
        print("paired.py: no C compiler: commands start from this interpreter and their peak "
              "memory reads at least its own", file=sys.stderr)
    for round_index in range(options.warmup + options.rounds):
        counted = round_index >= options.warmup
        order = commands if round_index % 2 == 0 else commands[::-1]
        for command in order:
            if command.failures:
                # Dropped after its first failure (--keep-going): a run that
                # timed out once would only time out again.
                if counted:
                    command.times.append(float("nan"))
                    command.rss_kb.append(None)
                    command.cpu.append(None)
                continue
            seconds, rss, cpu, status, tail = run_once(command, core, options.timeout, launcher)
            if status != command.expect:
                message = (f"paired.py: {command.label} exited with {status} "
                           f"(expected {command.expect}): {' '.join(command.argv)}\n{tail}")
                if not options.keep_going:
                    sys.exit(message)
                print(message, file=sys.stderr)
                command.failures.append(status if isinstance(status, int) else str(status))
                seconds, rss, cpu = float("nan"), None, None
            if not counted:
                continue
            command.times.append(seconds)
            command.rss_kb.append(rss)
            command.cpu.append(cpu)
            if command.size:
                try:
                    command.sizes.append(os.stat(command.size).st_size)
                except OSError:
                    command.sizes.append(None)

    def median(values):
        values = [v for v in values if v is not None and v == v]
        return statistics.median(values) if values else None

    first = commands[0]
    results = []
    for command in commands:
        entry = {
            "label": command.label,
            "argv": command.argv,
            "times_s": command.times,
            "peak_rss_kb": command.rss_kb,
            "cpu_s": command.cpu,
            "median_s": median(command.times),
            "min_s": min((t for t in command.times if t == t), default=None),
            "median_peak_rss_mb": (median(command.rss_kb) or 0) / 1024 or None,
            "median_cpu_s": median(command.cpu),
            "failures": command.failures,
        }
        if command.size:
            entry["size_file"] = command.size
            entry["median_size_bytes"] = median(command.sizes)
        entry["ratio_to_first"] = ratio_summary(command, first) if command is not first else None
        results.append(entry)
    ratios = []
    for a in commands:
        for b in commands:
            if a is not b:
                summary = ratio_summary(a, b)
                if summary:
                    ratios.append(dict(numerator=a.label, denominator=b.label, **summary))

    document = {"title": options.title, "rounds": options.rounds, "warmup": options.warmup,
                "core": core, "commands": results, "ratios": ratios}
    if options.json_out:
        with open(options.json_out, "w") as f:
            json.dump(document, f, indent=1)
            f.write("\n")
    if options.json:
        json.dump(document, sys.stdout, indent=1)
        print()
        return

    if options.title:
        print(options.title)
    pinned = (f"cores {core}" if "," in core else f"core {core}") if core is not None else "not pinned"
    print(f"{options.rounds} rounds + {options.warmup} warm-up, {pinned}")
    width = max(len(label) for label in labels + ["command"])
    header = f"{'command':<{width}}  {'median s':>9}  {'min s':>9}  {'peak RSS MB':>11}"
    if any(c.size for c in commands):
        header += f"  {'size bytes':>11}"
    header += f"  time / {first.label} (median [min..max])"
    print(header)
    for entry, command in zip(results, commands):
        def number(value, digits):
            return f"{value:.{digits}f}" if value is not None else "-"
        line = (f"{entry['label']:<{width}}  {number(entry['median_s'], 4):>9}  "
                f"{number(entry['min_s'], 4):>9}  {number(entry['median_peak_rss_mb'], 1):>11}")
        if any(c.size for c in commands):
            size = entry.get("median_size_bytes")
            line += f"  {int(size) if size is not None else '-':>11}"
        ratio = entry["ratio_to_first"]
        if ratio:
            line += f"  {ratio['median']:.3f} [{ratio['min']:.3f}..{ratio['max']:.3f}]"
        if command.failures:
            line += f"  ({len(command.failures)} failed)"
        print(line)


if __name__ == "__main__":
    main()
