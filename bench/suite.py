#!/usr/bin/env python3
"""The benchmark suite's harness: runs every workload under every allocator
and writes the results.

Each allocator is loaded the same way, with LD_PRELOAD (the C library's by
loading nothing). Every run is a process of its own; for each workload the
allocators take turns (one warm-up run each, then A B C ... A B C ...), so a
drift of the machine during the suite spreads over all of them alike. The
figures are medians over the counted runs, with the ratio of each
allocator's median to the C library's.

Writes into the output directory: results.json (every run), results.md
(the tables and the machine) and churn.svg (bench/plot.py). With
--publish, it also puts results.md and the plot into docs/benchmarks.md,
between its results markers, and the headline rows of the same run into
the README, between its headline markers: every figure that the two
documents show comes from one run. Uses the standard library only and installs
nothing: an allocator or a program that is not there is skipped with a
message.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import plot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, "tools"))
from real_python import real_python  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
DOCS = os.path.join(SOURCE_DIR, "docs", "benchmarks.md")
DOCS_PLOT = os.path.join(SOURCE_DIR, "docs", "benchmarks-churn.svg")
README = os.path.join(SOURCE_DIR, "README.md")
BEGIN_MARK = "<!-- results:begin -->"
END_MARK = "<!-- results:end -->"
HEADLINE_BEGIN = "<!-- headline:begin -->"
HEADLINE_END = "<!-- headline:end -->"

BASELINE = "glibc"
# name, shared object (a soname that the dynamic linker's cache knows, or a
# path), Debian package that ships it.
SYSTEM_ALLOCATORS = [
    ("jemalloc", "libjemalloc.so.2", "libjemalloc2"),
    ("tcmalloc", "libtcmalloc_minimal.so.4", "libtcmalloc-minimal4"),
    ("mimalloc", "libmimalloc.so.2", "libmimalloc2.0"),
]
OURS = "zu_malloc"
GROUPS = ["churn", "threads", "scaling", "replay", "realloc", "programs", "dump", "sites", "checks", "micro",
          "instructions"]
# The cost of allocation sites: zu_malloc with ZU_MALLOC_SITES at each value.
# The settings take turns with the allocators in the rounds of the churn rows
# they share (the first setting is zu_malloc as it is, whose figure those
# rows have), so one configuration is one measurement.
SITES_VARIANTS = [("sites off", "0"), ("ZU_MALLOC_SITES=1", "1"), ("ZU_MALLOC_SITES=8", "8")]
SITES_CHURN = [(1000, (16, 64), 1), (100000, (65, 4096), 1), (10000, (16, 4096), 4)]
# The heap-error checks (on by default) against ZU_MALLOC_CHECK=0.
CHECKS_VARIANTS = [("checks on", "1"), ("ZU_MALLOC_CHECK=0", "0")]
CHECKS_CHURN = [(1000, (16, 64), 1), (100000, (16, 64), 1), (1000, (65, 4096), 1), (100000, (65, 4096), 1),
                (10000, (16, 4096), 4)]

LIVE_COUNTS = [100, 1000, 10000, 100000]
SIZE_RANGES = [(16, 64), (65, 4096), (16, 65536)]
THREADS = 4
# How the lock scales: one heap, split over 1 to 15 threads (the machine's
# cores), and 32 (more threads than cores). Fewer counted runs than the
# other rows, to keep the suite short.
SCALING_THREADS = [1, 2, 4, 8, 15, 32]
# Then threads that come and go: each of THREADS sets is churned by a
# thread that ends after this many steps, and a new one goes on.
SCALING_STEPS_PER_THREAD = 10000
SCALING_LIVE = 10000
SCALING_SIZES = (16, 4096)
SCALING_RUNS = 3
# A churn run stops after CHURN_STEPS steps or CHURN_BUDGET_MS of churning,
# whichever comes first: the fast allocators do every step, a slow one as
# many as fit in the budget.
CHURN_STEPS = 1000000
CHURN_BUDGET_MS = 400
REALLOC_BUFFERS = 10000
REALLOC_TARGET = 65536
REALLOC_STEP = (64, 1024)
REALLOC_BUDGET_MS = 10000
# One buffer grown by pages to 16 MiB: the cost of moving a large block.
GROWTH_TARGET = 16 * 1024 * 1024
GROWTH_STEP = 4096
GROWTH_RUNS = 3
DUMP_BLOCKS = 10000
DUMP_SIZES = (16, 256)
LOCKED_DUMP_BLOCKS = 20000    # zu_malloc_dump, the dump of ZU_MALLOC_DUMP
SORT_BYTES = 50 * 1024 * 1024
C_FUNCTIONS = 300
C_LINES = 30000
GIT_DIRECTORIES = 30
GIT_FILES_PER_DIRECTORY = 100
LS_TREE = "/usr/share"
# Allocation traces, recorded at suite time with the C library's allocator
# under bench/trace_recorder.so and replayed by bench_trace_replay. A trace
# keeps the first TRACE_LIMIT calls of a process (32 bytes each).
TRACE_LIMIT = 4 * 1024 * 1024
RUN_TIMEOUT = 180.0           # seconds; a run past it is stopped and the rest skipped
MICRO_MIN_TIME = "0.1"        # seconds per micro-benchmark

PYTHON_SCRIPT = """\
# Builds and drops large dicts and lists of small objects.
for round in range(4):
    table = {i: (i, str(i)) for i in range(200000)}
    rows = [[i, float(i), str(i)] for i in range(200000)]
    index = {row[2]: row for row in rows}
    total = sum(len(value[1]) for value in table.values()) + len(index)
    del table, rows, index
print(total)
"""

# libzu micro-benchmarks, each beside its standard peer: label, ours, theirs.
MICRO_PAIRS = [
    ("format a mixed line into memory", "zu_format_mixed", "snprintf_mixed"),
    ("format and write to /dev/null", "zu_printf_devnull", "dprintf_devnull"),
    ("sort ints: zu_naive_bubblesort_int_asc / std::sort", "zu_bubblesort_int", "std_sort_int"),
    ("sort unsigned: zu_naive_radixsort / std::sort", "zu_radixsort_uint", "std_sort_uint"),
    ("hash map: insert N keys", "zu_hashmap_insert", "std_unordered_map_insert"),
    ("hash map: look up N keys", "zu_hashmap_lookup", "std_unordered_map_lookup"),
]


def say(text):
    print(text, flush=True)


# ----------------------------------------------------------------- machine

def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def package_version(package):
    try:
        result = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                                capture_output=True, text=True, check=False)
    except OSError:
        return None
    return result.stdout.strip() or None


def cmake_cache_value(build_dir, name):
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", read_file(os.path.join(build_dir, "CMakeCache.txt")), re.M)
    return match.group(1) if match else None


def source_revision():
    try:
        result = subprocess.run(["git", "-C", SOURCE_DIR, "describe", "--always", "--dirty"],
                                capture_output=True, text=True, check=False)
    except OSError:
        return None
    return result.stdout.strip() or None


def idlest_cpu(seconds=1.0):
    """The CPU of this process's set that was idle the longest over the
    next `seconds`, from /proc/stat; None when it cannot be read."""
    allowed = os.sched_getaffinity(0)

    def idle_times():
        times = {}
        for line in read_file("/proc/stat").splitlines():
            fields = line.split()
            if fields and fields[0].startswith("cpu") and fields[0][3:].isdigit():
                cpu = int(fields[0][3:])
                if cpu in allowed and len(fields) > 5:
                    times[cpu] = int(fields[4]) + int(fields[5])  # idle and iowait
        return times

    before = idle_times()
    time.sleep(seconds)
    after = idle_times()
    idle = {cpu: after[cpu] - before[cpu] for cpu in after if cpu in before}
    if not idle:
        return None
    # The last of the idlest: CPU 0 takes more of the system's interrupts.
    return max(idle, key=lambda cpu: (idle[cpu], cpu))


def describe_machine(build_dir):
    cpu = re.search(r"^model name\s*:\s*(.*)$", read_file("/proc/cpuinfo"), re.M)
    memory = re.search(r"^MemTotal:\s*(\d+) kB", read_file("/proc/meminfo"), re.M)
    distro = re.search(r'^PRETTY_NAME="?([^"\n]*)"?', read_file("/etc/os-release"), re.M)
    compiler = cmake_cache_value(build_dir, "CMAKE_CXX_COMPILER")
    compiler_version = None
    if compiler:
        try:
            compiler_version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                                              check=False).stdout.splitlines()[0]
        except (OSError, IndexError):
            pass
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": len(os.sched_getaffinity(0)),
        "cpu": cpu.group(1).strip() if cpu else "unknown",
        "memory_gib": round(int(memory.group(1)) / 1048576, 1) if memory else None,
        "kernel": platform.release(),
        "distro": distro.group(1) if distro else "unknown",
        "compiler": compiler_version,
        "build_type": cmake_cache_value(build_dir, "CMAKE_BUILD_TYPE"),
        "revision": source_revision(),
        "glibc": package_version("libc6") or platform.libc_ver()[1],
        "load": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


# -------------------------------------------------------------- allocators

def dynamic_linker_cache():
    """soname -> path of the x86-64 libraries that ldconfig knows."""
    try:
        text = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=False).stdout
    except OSError:
        return {}
    found = {}
    for line in text.splitlines():
        match = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if match and "x86-64" in match.group(2):
            found.setdefault(match.group(1), match.group(3))
    return found


def find_allocators(build_dir, wanted):
    cache = dynamic_linker_cache()
    allocators = [{"name": BASELINE, "preload": None, "version": package_version("libc6")}]
    for name, soname, package in SYSTEM_ALLOCATORS:
        path = cache.get(soname)
        if path is None:
            for directory in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib"):
                if os.path.exists(os.path.join(directory, soname)):
                    path = os.path.join(directory, soname)
                    break
        if path is None:
            say(f"skipping {name}: {soname} is not installed (Debian package {package})")
            continue
        allocators.append({"name": name, "preload": path, "version": package_version(package)})
    ours = os.path.join(build_dir, "libzu_malloc.so")
    if os.path.exists(ours):
        allocators.append({"name": OURS, "preload": os.path.abspath(ours), "version": "this build"})
    else:
        say(f"skipping {OURS}: {ours} is not built")
    if wanted:
        allocators = [a for a in allocators if a["name"] in wanted or a["name"] == BASELINE]
    return allocators


# --------------------------------------------------------------- one run

def run_process(argv, env, cwd, timeout, output=None):
    """Runs argv to its end; returns (exit code, or None when it was stopped
    at the time-out, its stdout, its stderr). With `output`, stdout goes to
    that file instead and is not read back."""
    with (open(output, "wb") if output else tempfile.TemporaryFile()) as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, start_new_session=True)
        try:
            code = process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            code = None
        err.seek(0)
        if output:
            return code, "", err.read().decode(errors="replace")
        out.seek(0)
        return code, out.read().decode(errors="replace"), err.read().decode(errors="replace")


def parse_fields(text):
    fields = {}
    for token in text.split():
        name, _, value = token.partition("=")
        try:
            fields[name] = float(value)
        except ValueError:
            pass
    return fields


def child_environment(extra):
    """The environment of a run, without LD_PRELOAD: bench_spawn sets that
    in the measured program alone."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(extra)
    return env


class Workload:
    """One row of a table: commands to run per allocator, and how to read a
    run's figure. A driver prints name=value fields, of which `metric` is
    the figure; a program's figure is its wall time, summed over its
    commands."""

    def __init__(self, group, label, commands, metric=None, unit="s", params=None, prepare=None,
                 only=None, env=None, cwd=None, max_runs=None, rss_field=None, output=None, pinned=False):
        self.group = group
        self.label = label
        self.commands = commands      # list of argv lists
        self.metric = metric          # driver field, or None for wall seconds
        self.unit = unit
        self.params = params or {}
        self.prepare = prepare        # called before every run, not timed
        self.only = only              # allocator names this workload is for
        self.env = env or {}
        self.cwd = cwd
        self.max_runs = max_runs      # fewer counted runs than the suite's, for long rows
        self.rss_field = rss_field    # driver field for the peak, in place of the process's
        self.output = output          # file for the commands' stdout, which is then not parsed
        self.pinned = pinned          # one thread: runs on the suite's CPU, when it has one
        self.extras = []              # settings of zu_malloc that take turns with the allocators
        self.variant_groups = {}      # variant group -> its row's label

    def run(self, spawn, allocator, scratch, cpu=None):
        """One run: (figure, peak KiB, driver fields) or raises RuntimeError.
        Every command goes through bench_spawn, which reports its wall time
        and peak resident size. With several commands, the figure and the
        driver fields are their sums, the peak the largest."""
        if self.prepare:
            self.prepare()
        env = child_environment(dict(self.env, **allocator.get("env", {})))
        report = os.path.join(scratch, "spawn-report.txt")
        preload = ["--preload", allocator["preload"]] if allocator["preload"] else []
        if self.pinned and cpu is not None:
            preload += ["--cpu", str(cpu)]
        total = 0.0
        peak = 0
        fields = {}
        for argv in self.commands:
            code, out, err = run_process([spawn, *preload, "--report", report, "--", *argv], env, self.cwd,
                                         RUN_TIMEOUT, self.output)
            if code is None:
                raise RuntimeError(f"stopped after {RUN_TIMEOUT:.0f} s")
            if code != 0:
                raise RuntimeError(f"exit status {code}: {err.strip()[-300:]}")
            with open(report, encoding="ascii") as handle:
                measured = parse_fields(handle.read())
            total += measured["seconds"]
            output = parse_fields(out)
            if self.rss_field:
                if self.rss_field not in output:
                    raise RuntimeError(f"no {self.rss_field} in the output")
                peak = max(peak, int(output[self.rss_field]))
            else:
                peak = max(peak, int(measured["peak_rss_kib"]))
            if self.metric is not None and self.metric not in output:
                raise RuntimeError(f"no {self.metric} in the output")
            for name, value in output.items():
                fields[name] = fields.get(name, 0) + value
        if self.metric is None:
            return total, peak, fields
        return fields[self.metric], peak, fields


def run_workload(workload, allocators, runs, warmup, spawn, scratch, cpu=None):
    chosen = [a for a in allocators if workload.only is None or a["name"] in workload.only] + workload.extras
    if not chosen:
        say(f"  {workload.label}: skipped, it needs {', '.join(sorted(workload.only))}")
        return None
    results = {a["name"]: {"runs": [], "rss_kib": [], "fields": [], "error": None} for a in chosen}
    if workload.max_runs:
        runs = min(runs, workload.max_runs)
    rounds = (["warm-up"] if warmup else []) + list(range(runs))
    for round_ in rounds:
        for allocator in chosen:
            entry = results[allocator["name"]]
            if entry["error"]:
                continue
            try:
                value, rss, fields = workload.run(spawn, allocator, scratch, cpu)
            except RuntimeError as error:
                entry["error"] = str(error)
                say(f"    {allocator['name']}: {error}")
                continue
            if round_ != "warm-up":
                entry["runs"].append(value)
                entry["rss_kib"].append(rss)
                entry["fields"].append(fields)
    for entry in results.values():
        if entry["runs"]:
            entry["median"] = statistics.median(entry["runs"])
            entry["rss_median_kib"] = statistics.median(entry["rss_kib"])
            names = {name for fields in entry["fields"] for name in fields}
            for name in sorted(names - {workload.metric, "peak_rss_kib"}):
                values = [f[name] for f in entry["fields"] if name in f]
                entry[name] = statistics.median(values)
    line = "  ".join(f"{name} {format_value(e.get('median'), workload.unit)}" for name, e in results.items())
    say(f"  {workload.label}: {line}")
    return {"group": workload.group, "label": workload.label, "unit": workload.unit,
            "params": workload.params, "runs": runs, "results": results,
            "variant_groups": workload.variant_groups}


# -------------------------------------------------------------- workloads

def driver(build_dir, name):
    return os.path.join(build_dir, "bench", name)


def size_label(sizes):
    return f"{sizes[0]}-{sizes[1]}"


def churn_argv(build_dir, live, sizes, threads):
    return [driver(build_dir, "bench_churn"), "--live", str(live), "--min", str(sizes[0]), "--max", str(sizes[1]),
            "--threads", str(threads), "--steps", str(CHURN_STEPS), "--budget-ms", str(CHURN_BUDGET_MS)]


def churn_workloads(build_dir, threads):
    group = "churn" if threads == 1 else "threads"
    workloads = []
    for sizes in SIZE_RANGES:
        for live in LIVE_COUNTS:
            workloads.append(Workload(group, f"{group} N={live} sizes {size_label(sizes)}",
                                      [churn_argv(build_dir, live, sizes, threads)],
                                      metric="ns_per_pair", unit="ns", pinned=threads == 1,
                                      params={"live": live, "sizes": size_label(sizes), "threads": threads}))
    return workloads


def scaling_workloads(build_dir):
    workloads = []
    for threads in SCALING_THREADS:
        argv = churn_argv(build_dir, SCALING_LIVE, SCALING_SIZES, threads)
        workloads.append(Workload("scaling", f"scaling T={threads}", [argv], metric="ns_per_pair", unit="ns",
                                  params={"live": SCALING_LIVE, "sizes": size_label(SCALING_SIZES),
                                          "threads": threads},
                                  max_runs=SCALING_RUNS))
    # One thread churns while another sleeps: a program that has threads,
    # of which one allocates. The process is no longer single-threaded, so
    # the entry points take the lock.
    argv = churn_argv(build_dir, SCALING_LIVE, SCALING_SIZES, 1) + ["--idle-threads", "1"]
    workloads.append(Workload("scaling", "scaling T=1 beside an idle thread", [argv], metric="ns_per_pair", unit="ns",
                              params={"live": SCALING_LIVE, "sizes": size_label(SCALING_SIZES), "threads": 1,
                                      "idle_threads": 1, "row": "1, beside a thread that sleeps"},
                              max_runs=SCALING_RUNS))
    argv = churn_argv(build_dir, SCALING_LIVE, SCALING_SIZES, THREADS) + [
        "--steps-per-thread", str(SCALING_STEPS_PER_THREAD)]
    workloads.append(Workload("scaling", f"scaling T={THREADS} replaced", [argv], metric="ns_per_pair", unit="ns",
                              params={"live": SCALING_LIVE, "sizes": size_label(SCALING_SIZES), "threads": THREADS,
                                      "row": f"{THREADS}, each replaced by a new thread after "
                                             f"{format_count(SCALING_STEPS_PER_THREAD)} steps"},
                              max_runs=SCALING_RUNS))
    return workloads


def realloc_workloads(build_dir):
    many = [driver(build_dir, "bench_realloc"), "--buffers", str(REALLOC_BUFFERS), "--target",
            str(REALLOC_TARGET), "--min-step", str(REALLOC_STEP[0]), "--max-step", str(REALLOC_STEP[1]),
            "--budget-ms", str(REALLOC_BUDGET_MS)]
    one = [driver(build_dir, "bench_realloc"), "--buffers", "1", "--target", str(GROWTH_TARGET),
           "--min-step", str(GROWTH_STEP), "--max-step", str(GROWTH_STEP), "--budget-ms", str(REALLOC_BUDGET_MS)]
    threaded = churn_argv(build_dir, SCALING_LIVE, SCALING_SIZES, THREADS) + ["--realloc-every", "2"]
    return [Workload("realloc", f"{format_count(REALLOC_BUFFERS)} buffers grown to {REALLOC_TARGET // 1024} KiB "
                     f"by steps of {REALLOC_STEP[0]} to {REALLOC_STEP[1]} bytes, taking turns",
                     [many], metric="ns_per_realloc", unit="ns", params={"buffers": REALLOC_BUFFERS}, pinned=True),
            Workload("realloc", f"one buffer grown to {GROWTH_TARGET // 1048576} MiB by steps of "
                     f"{GROWTH_STEP // 1024} KiB ({format_count(GROWTH_TARGET // GROWTH_STEP)} calls)", [one], metric="ns_per_realloc", unit="ns",
                     params={"buffers": 1}, max_runs=GROWTH_RUNS, pinned=True),
            # realloc with threads: the churn of the Threads table, with every
            # other step a realloc of the block it picked.
            Workload("realloc", f"{THREADS} threads on {format_count(SCALING_LIVE)} live blocks of "
                     f"{size_label(SCALING_SIZES)} bytes, every other step a realloc to a new size "
                     f"(time per step, all threads together)", [threaded], metric="ns_per_pair", unit="ns",
                     params={"buffers": 0, "threads": THREADS}, max_runs=SCALING_RUNS)]


def dump_workloads(build_dir, scratch):
    workloads = []
    for function, blocks, locked in [("show_alloc_mem_ex(true)", DUMP_BLOCKS, 0),
                                     ("zu_malloc_dump(text, all), the dump of ZU_MALLOC_DUMP",
                                      LOCKED_DUMP_BLOCKS, 1)]:
        argv = [driver(build_dir, "bench_zone_dump"), "--blocks", str(blocks), "--min", str(DUMP_SIZES[0]),
                "--max", str(DUMP_SIZES[1]), "--locked", str(locked), "--out", os.path.join(scratch, "dump.txt")]
        workloads.append(Workload("dump", f"zone dump of {format_count(blocks)} blocks"
                                  + (" (zu_malloc_dump)" if locked else ""), [argv], metric="seconds", unit="s",
                                  only={OURS}, params={"function": function, "blocks": blocks}, pinned=True))
    return workloads


def attach_variants(workloads, group, variable, variants, churn_rows, build_dir, allocators, scratch):
    """The rows of a variant group: churn rows and python3 with every object
    a malloc call, each under every setting of one ZU_MALLOC_* variable of
    zu_malloc. A setting is a further turn in the row's rounds; the first
    setting is zu_malloc as it is, so a row that another group measures
    already (a churn row) takes that measurement as its first column, and
    each configuration is run once. Returns the workloads to add."""
    ours = next((a for a in allocators if a["name"] == OURS), None)
    if ours is None:
        say(f"skipping the {group} group: it needs {OURS}")
        return []
    extras = [dict(ours, name=name, env={variable: value}) for name, value in variants[1:]]
    added = []

    def row(label, find, make):
        workload = next((w for w in workloads + added if find(w)), None)
        if workload is None:
            workload = make()
            added.append(workload)
        workload.extras += extras
        workload.variant_groups[group] = label

    for live, sizes, threads in churn_rows:
        params = {"live": live, "sizes": size_label(sizes), "threads": threads}

        def make(live=live, sizes=sizes, threads=threads, params=params):
            argv = churn_argv(build_dir, live, sizes, threads)
            return Workload("variants", f"variants N={live} sizes {size_label(sizes)} threads {threads}", [argv],
                            metric="ns_per_pair", unit="ns", only={OURS}, params=params, pinned=threads == 1)

        row(f"churn, {threads} thread{'s' if threads > 1 else ''}, N={format_count(live)} sizes "
            f"{size_label(sizes)}",
            lambda w, params=params: w.metric == "ns_per_pair" and all(w.params.get(k) == v for k, v in params.items()), make)
    python = real_python()
    if python is None:
        say(f"skipping the python3 row of the {group} group: python3 is not installed")
        return added

    def make_python():
        workload = python_workload(python, scratch, {"LC_ALL": "C", "PYTHONMALLOC": "malloc"})
        workload.group, workload.only = "variants", {OURS}
        workload.label = "python3 with PYTHONMALLOC=malloc"
        workload.params = {"program": "python3-malloc"}
        return workload

    row("python3 with PYTHONMALLOC=malloc: build and drop dicts and lists",
        lambda w: w.params.get("program") == "python3-malloc", make_python)
    return added


def write_sort_input(path):
    generator = random.Random(3)
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    written = 0
    with open(path, "wb") as out:
        while written < SORT_BYTES:
            raw = generator.randbytes(1 << 20).translate(table)
            lines = []
            position = 0
            while position < len(raw):
                length = generator.randint(8, 80)
                lines.append(raw[position:position + length])
                position += length
            chunk = b"\n".join(lines) + b"\n"
            chunk = chunk[:SORT_BYTES - written]
            if not chunk.endswith(b"\n"):
                chunk = chunk[:-1] + b"\n"
            out.write(chunk)
            written += len(chunk)


def write_c_source(path):
    """About C_LINES lines: C_FUNCTIONS small functions for the optimiser,
    then a large table of structures for the front end."""
    generator = random.Random(5)
    lines = ["#include <stddef.h>", "", "struct entry { const char *name; int id; double weight; };", ""]
    for f in range(C_FUNCTIONS):
        lines += [f"int fn{f}(int x, int y)", "{",
                  f"\tint t = x * {generator.randint(2, 99)} + y;",
                  f"\tif (t > {generator.randint(10, 9999)})",
                  f"\t\tt -= y << {generator.randint(1, 7)};",
                  f"\treturn t ^ {generator.randint(1, 1 << 20)};", "}"]
    lines.append("const struct entry entries[] = {")
    entry = 0
    while len(lines) < C_LINES - 1:
        lines.append(f'\t{{ "entry_{entry}_{generator.getrandbits(30):x}", {generator.getrandbits(30)}, '
                     f'{generator.random():.6f} }},')
        entry += 1
    lines.append("};")
    with open(path, "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")


def write_file_tree(root):
    generator = random.Random(9)
    for d in range(GIT_DIRECTORIES):
        directory = os.path.join(root, f"dir{d:02}")
        os.makedirs(directory)
        for f in range(GIT_FILES_PER_DIRECTORY):
            with open(os.path.join(directory, f"file{f:03}.txt"), "w", encoding="ascii") as out:
                out.write("".join(f"line {k} {generator.getrandbits(64):016x}\n"
                                  for k in range(generator.randint(5, 60))))


def write_python_script(directory):
    script = os.path.join(directory, "dicts.py")
    with open(script, "w", encoding="ascii") as out:
        out.write(PYTHON_SCRIPT)
    return script


def python_workload(python, scratch, env):
    script = write_python_script(scratch)
    return Workload("programs", "python3: build and drop dicts and lists", [[python, script]], env=env,
                    params={"program": "python3"})


def sort_workload(sort, scratch, env):
    lines = os.path.join(scratch, "lines.txt")
    write_sort_input(lines)
    return Workload("programs", f"sort: {SORT_BYTES // 1048576} MB of random lines",
                    [[sort, "-o", os.path.join(scratch, "sorted.txt"), lines]], env=env,
                    params={"program": "sort"})


def gcc_workload(gcc, scratch, env):
    source = os.path.join(scratch, "big.c")
    write_c_source(source)
    return Workload("programs", f"gcc -O2 -c: {C_LINES // 1000}k-line C file",
                    [[gcc, "-O2", "-c", source, "-o", os.path.join(scratch, "big.o")]], env=env,
                    params={"program": "gcc"})


def git_environment(env):
    return dict(env, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1",
                GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
                GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")


def git_commands(git):
    return [[git, "init", "-q"], [git, "add", "-A"], [git, "-c", "gc.auto=0", "commit", "-q", "-m", "snapshot"]]


def git_workload(git, scratch, env):
    """A fresh repository each run: the harness removes .git before it."""
    tree = os.path.join(scratch, "tree")
    write_file_tree(tree)
    git_env = git_environment(env)
    commands = git_commands(git)
    return Workload("programs", f"git: init, add and commit {GIT_DIRECTORIES * GIT_FILES_PER_DIRECTORY} files",
                    commands, env=git_env, cwd=tree, params={"program": "git"},
                    prepare=lambda: shutil.rmtree(os.path.join(tree, ".git"), ignore_errors=True))


def ls_workload(ls, scratch, env):
    """A long listing of a large tree that every Debian system has; the
    output goes to a file, so that the terminal costs nothing."""
    return Workload("programs", f"ls -lR {LS_TREE}", [[ls, "-lR", LS_TREE]], env=env, params={"program": "ls"},
                    output=os.path.join(scratch, "ls.txt"))


def program_workloads(scratch):
    """The real programs, each with its input made once in scratch. Every
    one runs in the C locale, so that the figures do not depend on the
    machine's locale settings."""
    env = {"LC_ALL": "C"}
    programs = [("python3", real_python(), python_workload), ("sort", shutil.which("sort"), sort_workload),
                ("gcc", shutil.which("gcc"), gcc_workload), ("git", shutil.which("git"), git_workload),
                ("ls", shutil.which("ls"), ls_workload)]
    workloads = []
    for name, path, make in programs:
        if path is None:
            say(f"skipping the {name} workload: {name} is not installed")
        else:
            workloads.append(make(path, scratch, env))
    return workloads


# ----------------------------------------------------------- trace replay

TRACE_HEADER = struct.Struct("<QIIQQ32s")
TRACE_RECORD_SIZE = 32


def read_trace_header(path):
    """(program, pid, calls, capacity) of a trace file."""
    with open(path, "rb") as handle:
        header = handle.read(TRACE_HEADER.size)
    if len(header) < TRACE_HEADER.size:
        raise RuntimeError(f"{path}: {len(header)} bytes, shorter than a trace's header")
    _, record_size, pid, capacity, calls, program = TRACE_HEADER.unpack(header)
    if record_size != TRACE_RECORD_SIZE:
        raise RuntimeError(f"{path}: records of {record_size} bytes, expected {TRACE_RECORD_SIZE}")
    return program.split(b"\0", 1)[0].decode(errors="replace"), pid, calls, capacity


def record_trace(recorder, name, commands, env, cwd, keep, scratch):
    """Runs the commands under the recorder, with the C library's allocator;
    returns the traces of the processes whose program `keep` accepts, in
    the order of their process ids, each cut to the records it holds (the recorder
    leaves the file at its full capacity)."""
    directory = os.path.join(scratch, "traces", name)
    os.makedirs(directory)
    run_env = child_environment(dict(env, ZU_TRACE_DIR=directory, ZU_TRACE_LIMIT=str(TRACE_LIMIT),
                                     LD_PRELOAD=recorder))
    for argv in commands:
        code, _, err = run_process(argv, run_env, cwd, RUN_TIMEOUT)
        if code != 0:
            raise RuntimeError(f"{argv[0]} under the recorder: "
                               f"{'time-out' if code is None else f'status {code}'} {err.strip()[-300:]}")
    traces = []
    for file in os.listdir(directory):
        path = os.path.join(directory, file)
        program, pid, calls, capacity = read_trace_header(path)
        recorded = min(calls, capacity)
        os.truncate(path, TRACE_HEADER.size + recorded * TRACE_RECORD_SIZE)
        if keep(program):
            traces.append((pid, path, calls, recorded))
    if not traces:
        raise RuntimeError(f"no trace of {name} was written")
    traces.sort()
    return [t[1:] for t in traces]


def replay_workloads(build_dir, scratch):
    """Records cc1 (gcc -O2 -c of the generated file), python3 (the python
    workload's script) and git (init, add and commit of the file tree), and
    makes one replay row of each. CPython serves its objects of up to 512
    bytes from arenas of its own, so that almost no call reaches the
    allocator; it is recorded with PYTHONMALLOC=malloc, every object a
    malloc. git's row replays each of its processes in turn."""
    recorder = driver(build_dir, "trace_recorder.so")
    replay = driver(build_dir, "bench_trace_replay")
    inputs = os.path.join(scratch, "replay-inputs")
    os.makedirs(inputs)
    env = {"LC_ALL": "C"}
    programs = []
    gcc, python, git = shutil.which("gcc"), real_python(), shutil.which("git")
    if gcc:
        source = os.path.join(inputs, "big.c")
        write_c_source(source)
        programs.append(("cc1", f"cc1: gcc -O2 -c of the {C_LINES // 1000}k-line file",
                         [[gcc, "-O2", "-c", source, "-o", os.path.join(inputs, "big.o")]], env, None,
                         lambda program: program == "cc1"))
    if python:
        script = write_python_script(inputs)
        programs.append(("python3", "python3 (PYTHONMALLOC=malloc): the dicts and lists script",
                         [[python, script]], dict(env, PYTHONMALLOC="malloc"), None,
                         lambda program: program.startswith("python")))
    if git:
        tree = os.path.join(inputs, "tree")
        write_file_tree(tree)
        programs.append(("git", f"git: init, add and commit {GIT_DIRECTORIES * GIT_FILES_PER_DIRECTORY} files",
                         git_commands(git), git_environment(env), tree, lambda program: True))
    for name, path in (("gcc", gcc), ("python3", python), ("git", git)):
        if path is None:
            say(f"skipping the {name} trace: {name} is not installed")

    workloads = []
    for name, label, commands, run_env, cwd, keep in programs:
        try:
            traces = record_trace(recorder, name, commands, run_env, cwd, keep, scratch)
        except (RuntimeError, OSError) as error:
            say(f"skipping the {name} trace: {error}")
            continue
        calls = sum(t[1] for t in traces)
        recorded = sum(t[2] for t in traces)
        count = format_count(recorded) if recorded == calls else \
            f"the first {format_count(recorded)} of {format_count(calls)}"
        processes = f" in {len(traces)} processes" if len(traces) > 1 else ""
        workloads.append(Workload("replay", f"{label}; {count} calls{processes}",
                                  [[replay, path] for path, _, _ in traces], metric="alloc_ns", unit="ns",
                                  rss_field="peak_rss_kib", pinned=True,
                                  params={"trace": name, "calls": calls, "recorded": recorded,
                                          "processes": len(traces)}))
    return workloads


# ------------------------------------------------------- micro-benchmarks

def run_micro(build_dir, scratch):
    program = driver(build_dir, "bench_libzu")
    if not os.path.exists(program):
        say("skipping the libzu micro-benchmarks: bench_libzu is not built (Google Benchmark missing?)")
        return []
    out = os.path.join(scratch, "micro.json")
    code, _, err = run_process([program, f"--benchmark_min_time={MICRO_MIN_TIME}", f"--benchmark_out={out}",
                                "--benchmark_out_format=json"], child_environment({}), None, RUN_TIMEOUT)
    if code != 0:
        say(f"the libzu micro-benchmarks failed ({'time-out' if code is None else f'status {code}'}): "
            f"{err.strip()[-300:]}")
        return []
    with open(out, encoding="utf-8") as handle:
        return [{"name": b["name"], "ns": b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]}
                for b in json.load(handle)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


# -------------------------------------------------- instruction counts

def run_instructions(build_dir):
    """bench/instructions.sh's table: callgrind's instructions per malloc+free
    pair of the churn driver, which the machine's load does not move."""
    script = os.path.join(SOURCE_DIR, "bench", "instructions.sh")
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        say("skipping the instruction counts: valgrind is not installed")
        return None
    code, out, err = run_process(["bash", script, build_dir], child_environment({}), None, RUN_TIMEOUT)
    if code != 0:
        say(f"the instruction counts failed ({'time-out' if code is None else f'status {code}'}): "
            f"{err.strip()[-300:]}")
        return None
    lines = [line.split() for line in out.splitlines() if line.strip() and not line.startswith("(")]
    columns = lines[0][2:]
    rows = [{"live": int(fields[0]), "sizes": fields[1], "counts": dict(zip(columns, map(int, fields[2:])))}
            for fields in lines[1:]]
    return {"columns": columns, "rows": rows}


# ----------------------------------------------------------------- tables

def format_value(value, unit):
    if value is None:
        return "—"
    if unit == "ns":
        for scale, name in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
            if value >= scale:
                return f"{value / scale:.3g} {name}"
        return f"{value:.3g} ns"
    if value < 1:
        return f"{value * 1000:.3g} ms"
    return f"{value:.3g} s"


def format_count(count):
    return f"{count:,.0f}".replace(",", " ")


def format_ratio(ratio):
    if ratio >= 100:
        return f"{format_count(ratio)}×"
    return f"{ratio:.2f}×" if ratio < 10 else f"{ratio:.1f}×"


def format_kib(kib):
    if kib is None:
        return "—"
    if kib >= 1048576:
        return f"{kib / 1048576:.2f} GiB"
    if kib >= 1024:
        return f"{kib / 1024:.3g} MiB"
    return f"{kib:.0f} KiB"


def time_cell(workload, name):
    """median (ratio to the baseline), for one allocator on one workload."""
    entry = workload["results"].get(name, {})
    baseline = workload["results"].get(BASELINE, {})
    if entry.get("median") is None:
        return f"failed: {entry['error']}" if entry.get("error") else "—"
    text = format_value(entry["median"], workload["unit"])
    if baseline.get("median"):
        text += f" ({format_ratio(entry['median'] / baseline['median'])})"
    if entry.get("failed"):
        text += f", {format_count(entry['failed'])} failed"
    return text


def realloc_cell(workload, name):
    """A run that the budget cut short is set against the baseline over the
    same calls: both times at the last power-of-two checkpoint that it
    reached."""
    entry = workload["results"].get(name, {})
    baseline = workload["results"].get(BASELINE, {})
    if entry.get("median") is None or entry.get("complete", 1) >= 1:
        return time_cell(workload, name)
    checkpoints = sorted((int(key[len("ns_at_"):]), value) for key, value in entry.items()
                         if key.startswith("ns_at_"))
    if not checkpoints:
        return time_cell(workload, name) + " †"
    calls, ns = checkpoints[-1]
    text = f"{format_value(ns / calls, 'ns')} over the first {format_count(calls)} calls"
    if baseline.get(f"ns_at_{calls}"):
        text += f" ({format_ratio(ns / baseline[f'ns_at_{calls}'])} {BASELINE} over the same calls)"
    return text + " †"


def rss_cell(entry):
    cut_short = entry.get("complete", 1) < 1
    return format_kib(entry.get("rss_median_kib")) + (" †" if cut_short else "")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def group_tables(workloads, group, names, key_columns, key_values, cell=time_cell):
    """A time table and a peak-RSS table over the workloads of one group."""
    rows, rss_rows = [], []
    for workload in (w for w in workloads if w["group"] == group):
        keys = key_values(workload)
        rows.append(keys + [cell(workload, name) for name in names])
        rss_rows.append(keys + [rss_cell(workload["results"].get(name, {})) for name in names])
    if not rows:
        return None, None
    return table(key_columns + names, rows), table(key_columns + names, rss_rows)


def machine_lines(machine, allocators):
    versions = ", ".join(f"{a['name']} {a['version'] or '?'}" for a in allocators)
    return [
        f"- Date: {machine['date']}",
        f"- Machine: {machine['cores']} cores, {machine['cpu']}, {machine['memory_gib']} GiB of memory",
        f"- System: {machine['distro']}, Linux {machine['kernel']}, glibc {machine['glibc']}",
        f"- Build: {machine['compiler'] or '?'}, {machine['build_type'] or '?'}, "
        f"sources at {machine.get('revision') or '?'}",
        f"- Load average when the suite started: {machine.get('load', '?')}",
        (f"- One-thread rows (churn with one thread, trace replays, realloc, dumps) ran on CPU "
         f"{machine['pinned_cpu']} alone"
         + (", the idlest when the suite started" if machine.get("pinned_cpu_idlest") else "")
         + "; the rows with threads and the programs ran unpinned"
         if machine.get("pinned_cpu") is not None else "- No row was pinned to a CPU"),
        f"- Allocators: {versions}",
    ]


def render_markdown(data, image):
    names = [a["name"] for a in data["allocators"]]
    workloads = data["workloads"]
    duration = [f"- The whole suite took {data['seconds'] / 60:.1f} minutes."] if data.get("seconds") else []
    parts = ["## Results", ""] + machine_lines(data["machine"], data["allocators"]) + duration + [
        "",
        f"Medians of {data['runs']} runs{' after one warm-up run' if data['warmup'] else ''}, the allocators "
        f"taking turns; in brackets the ratio "
        f"to the C library's allocator ({BASELINE}); below 1× is faster.", ""]

    def churn_keys(w):
        return [format_count(w["params"]["live"]), w["params"]["sizes"]]

    for group, title in (("churn", "Churn, one thread: time per malloc+free pair"),
                         ("threads", f"Churn, {THREADS} threads on their own blocks: wall time per pair, "
                                      f"all threads together")):
        times, rss = group_tables(workloads, group, names, ["N", "sizes"], churn_keys)
        if times:
            parts += [f"### {title}", "", times, "", "Peak resident size:", "", rss, ""]
    if any(w["group"] == "churn" for w in workloads):
        parts += [f"![ns per pair against N, one thread, log-log]({image})", ""]

    times, rss = group_tables(workloads, "scaling", names, ["threads"],
                              lambda w: [w["params"].get("row", str(w["params"]["threads"]))])
    if times:
        runs = next(w["runs"] for w in workloads if w["group"] == "scaling")
        parts += [f"### Threads: {format_count(SCALING_LIVE)} live blocks of {size_label(SCALING_SIZES)} bytes "
                  f"split over T threads, wall time per pair, all threads together", "",
                  f"{f'Medians of {runs} runs' if runs > 1 else 'One run'}. One thread runs in the main thread, in a process that never "
                  f"starts another; beside a thread that sleeps, it runs in a process that has a second thread, "
                  f"which never allocates (its entry points take the lock).", "", times, "", "Peak resident size:", "", rss, ""]

    times, rss = group_tables(workloads, "replay", names, ["trace"], lambda w: [w["label"]])
    if times:
        parts += ["### Trace replay: the allocator's own time", "",
                  "The calls recorded from each program, replayed in their order in one thread, each new "
                  "block's first byte written; the figure is the replay's time minus that of the same loop "
                  "with the allocator calls stubbed out (reading the trace), so it is the allocator's own "
                  "time for the whole trace, page faults on first touch included.", "",
                  times, "", "Peak resident size that the replay added (the program's heap as each "
                  "allocator lays it out, without the trace):", "", rss, ""]

    times, rss = group_tables(workloads, "realloc", names, ["workload"], lambda w: [w["label"]], realloc_cell)
    if times:
        one = [w["runs"] for w in workloads if w["group"] == "realloc" and w["params"].get("buffers") == 1]
        note = [f"The one-buffer row has {one[0]} counted run{'s' if one[0] > 1 else ''}.", ""] \
            if one and one[0] != data["runs"] else []
        parts += ["### Realloc growth: time per realloc call", ""] + note + [
                  times, "", "Peak resident size:", "", rss, ""]
        if "†" in times:
            parts += [f"† The {REALLOC_BUDGET_MS / 1000:g} s budget ran out before the buffers had reached "
                      f"their size; the figure covers the calls done, the first and smallest "
                      f"steps only, and the peak resident size is that of a heap still growing.", ""]

    times, rss = group_tables(workloads, "programs", names, ["program"], lambda w: [w["label"]])
    if times:
        parts += ["### Real programs: wall time", "", times, "", "Peak resident size (the program and the "
                  "processes it waited for):", "", rss, ""]

    def variant_tables(group, variants, title, caption, against_baseline=False):
        # variants: zu_malloc's settings, the first being zu_malloc as it is.
        # against_baseline: a column for the C library's allocator too, and
        # each setting's ratio to it.
        rows_of = [w for w in workloads if group in w.get("variant_groups", {})]
        if not rows_of:
            return []

        def result(workload, name):
            if name == BASELINE:
                return workload["results"].get(BASELINE, {})
            return workload["results"].get(OURS if name == variants[0] else name, {})

        def cell(workload, name):
            entry = result(workload, name)
            if entry.get("median") is None:
                return f"failed: {entry['error']}" if entry.get("error") else "—"
            text = format_value(entry["median"], workload["unit"])
            ratios = []
            base, baseline = result(workload, variants[0]), result(workload, BASELINE)
            if name not in (BASELINE, variants[0]) and base.get("median"):
                ratios.append(format_ratio(entry["median"] / base["median"]))
            if against_baseline and name != BASELINE and baseline.get("median"):
                ratios.append(f"{format_ratio(entry['median'] / baseline['median'])} {BASELINE}")
            return text + (f" ({'; '.join(ratios)})" if ratios else "")

        columns = ([BASELINE] if against_baseline else []) + variants
        if against_baseline:
            caption += (f" The {BASELINE} column is the same row's (— where only zu_malloc runs the row); after "
                        f"the semicolon, the ratio to {BASELINE}.")
        if any(w["group"] != "variants" for w in rows_of):
            caption += (f" The settings took turns with the allocators in the rounds of each row, and a row that "
                        f"a table above has too is one measurement: its {variants[0]} figure is zu_malloc's "
                        f"there.")
        rows = [[w["variant_groups"][group]] + [cell(w, name) for name in columns] for w in rows_of]
        rss = [[w["variant_groups"][group]] + [rss_cell(result(w, name)) for name in columns] for w in rows_of]
        return [f"### {title}", "", caption, "", table(["workload"] + columns, rows), "",
                "Peak resident size:", "", table(["workload"] + columns, rss), ""]

    parts += variant_tables("sites", [name for name, _ in SITES_VARIANTS],
                            "Allocation sites (zu_malloc only): time per pair, or wall time",
                            "zu_malloc with `ZU_MALLOC_SITES` off, recording each block's caller, and recording "
                            "8 frames of its call stack; in brackets the ratio to sites off.")
    parts += variant_tables("checks", [name for name, _ in CHECKS_VARIANTS],
                            "Heap-error checks (zu_malloc only): time per pair, or wall time",
                            "zu_malloc with its checks of every pointer and header on (the default) and off "
                            "(`ZU_MALLOC_CHECK=0`); in brackets the ratio to checks on.",
                            against_baseline=True)

    counts = data.get("instructions")
    if counts:
        names = {"no-checks": "ZU_MALLOC_CHECK=0"}
        rows = []
        for row in counts["rows"]:
            base = row["counts"].get(BASELINE)
            cells = []
            for column in counts["columns"]:
                value = row["counts"][column]
                cells.append(f"{format_count(value)} ({format_ratio(value / base)})" if base else format_count(value))
            rows.append([format_count(row["live"]), row["sizes"], *cells])
        parts += ["### Instructions per malloc+free pair (callgrind)", "",
                  "`bench/instructions.sh` in the same run: the instructions that malloc and free cost, callees "
                  "included, counted by callgrind, which the machine's load does not move; zu_malloc with its "
                  "checks on and with `ZU_MALLOC_CHECK=0`. In brackets the ratio to glibc.", "",
                  table(["N", "sizes"] + [names.get(c, c) for c in counts["columns"]], rows), ""]

    dump_rows = []
    for workload in (w for w in workloads if w["group"] == "dump"):
        entry = workload["results"].get(OURS, {})
        label = (f"{workload['params']['function']}, {format_count(workload['params']['blocks'])} live blocks of "
                 f"{DUMP_SIZES[0]}-{DUMP_SIZES[1]} bytes, to a file")
        if entry.get("median") is not None:
            rate = entry.get("bytes", 0) / entry["median"] / 1e6
            dump_rows.append([label, f"{entry['median']:.3g}", format_count(entry.get("bytes", 0)), f"{rate:.3g}"])
        elif entry.get("error"):
            dump_rows.append([label, f"failed: {entry['error']}", "—", "—"])
    if dump_rows:
        parts += ["### Zone dump (zu_malloc only)", "",
                  table(["workload", "seconds", "bytes written", "MB/s"], dump_rows), ""]

    micro = data.get("micro") or []
    if micro:
        by_name = {m["name"]: m["ns"] for m in micro}
        rows = []
        for label, ours, theirs in MICRO_PAIRS:
            for name in sorted((n for n in by_name if n == ours or n.startswith(ours + "/")),
                               key=lambda n: int(n.split("/")[1]) if "/" in n else 0):
                suffix = name[len(ours):]
                other = by_name.get(theirs + suffix)
                size = suffix.lstrip("/") or "—"
                rows.append([label, size, format_value(by_name[name], "ns"), format_value(other, "ns"),
                             format_ratio(by_name[name] / other) if other else "—"])
        parts += ["### libzu micro-benchmarks (Google Benchmark, CPU time per iteration)", "",
                  table(["operation", "N", "libzu", "standard", "ratio"], rows), ""]

    return "\n".join(parts).rstrip("\n") + "\n"


# The README's rows, picked from the run: (group, params that name the row,
# label). A row that the run did not make is left out.
HEADLINE_ROWS = [
    ("churn", {"live": 1000, "sizes": "16-64"}, "churn, 1 thread, 1 000 live blocks of 16-64 B, per malloc+free"),
    ("churn", {"live": 100000, "sizes": "65-4096"}, "churn, 1 thread, 100 000 live blocks of 65-4096 B"),
    ("scaling", {"threads": 4}, f"churn, 4 threads, {format_count(SCALING_LIVE)} live blocks of "
                                f"{size_label(SCALING_SIZES)} B"),
    ("scaling", {"threads": 8}, "the same, 8 threads"),
    ("replay", {"trace": "cc1"}, "gcc's cc1 trace replayed: the allocator's own time"),
    ("programs", {"program": "gcc"}, f"gcc -O2 -c of a {format_count(C_LINES)}-line file"),
    ("programs", {"program": "python3"}, "python3 building and dropping dicts and lists"),
    ("programs", {"program": "git"}, f"git init + add + commit of {format_count(GIT_DIRECTORIES * GIT_FILES_PER_DIRECTORY)} files"),
]


def render_headline(data):
    names = [a["name"] for a in data["allocators"]]
    rows = []
    for group, params, label in HEADLINE_ROWS:
        for workload in data["workloads"]:
            if workload["group"] == group and all(workload["params"].get(k) == v for k, v in params.items()):
                rows.append([label] + [time_cell(workload, name) for name in names])
                break
    machine = data["machine"]
    return "\n".join([
        f"Medians, ratio to glibc in brackets; {machine['cores']} cores, {machine['cpu']}, {machine['date']}, "
        f"sources at {machine.get('revision') or '?'}. These rows are copied by the same run from the tables "
        f"in [docs/benchmarks.md](docs/benchmarks.md).", "",
        table(["workload"] + names, rows), ""])


def replace_between(path, begin, end, text):
    """Puts text between the markers of a file; False when they are not there."""
    try:
        with open(path, encoding="utf-8") as handle:
            document = handle.read()
    except OSError:
        return False
    if begin not in document or end not in document:
        return False
    head, rest = document.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{head}{begin}\n{text}{end}{tail}")
    return True


def publish(data, plot_path):
    """Every figure that the documents show comes from here: the results part
    of docs/benchmarks.md and its plot, and the README's headline rows."""
    results = render_markdown(data, os.path.basename(DOCS_PLOT))
    if not replace_between(DOCS, BEGIN_MARK, END_MARK, results):
        with open(DOCS, "a", encoding="utf-8") as out:
            out.write(f"\n{BEGIN_MARK}\n{results}{END_MARK}\n")
    if os.path.exists(plot_path):
        shutil.copyfile(plot_path, DOCS_PLOT)
    say(f"published into {DOCS}")
    if replace_between(README, HEADLINE_BEGIN, HEADLINE_END, render_headline(data)):
        say(f"published the headline rows into {README}")
    else:
        say(f"{README} has no headline markers: its rows are left as they are")


# ------------------------------------------------------------------- main

def run_suite(args, build_dir, spawn):
    """Runs the chosen groups; returns the results as results.json holds them."""
    groups = set(args.only) or set(GROUPS)
    allocators = find_allocators(build_dir, set(args.allocator))
    say("allocators: " + ", ".join(a["name"] for a in allocators))

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="zu-bench-")
    data = {"machine": describe_machine(build_dir), "allocators": allocators, "runs": args.runs,
            "warmup": not args.no_warmup, "workloads": [], "micro": []}
    cpu = None
    if args.cpu == "auto":
        cpu = idlest_cpu()
    elif args.cpu != "off":
        cpu = int(args.cpu)
    data["machine"]["pinned_cpu"] = cpu
    data["machine"]["pinned_cpu_idlest"] = args.cpu == "auto"
    say(f"one-thread rows run on CPU {cpu}" if cpu is not None else "no row is pinned to a CPU")
    try:
        workloads = []
        if "churn" in groups:
            workloads += churn_workloads(build_dir, 1)
        if "threads" in groups:
            workloads += churn_workloads(build_dir, THREADS)
        if "scaling" in groups:
            workloads += scaling_workloads(build_dir)
        if "replay" in groups:
            say("recording the traces to replay")
            workloads += replay_workloads(build_dir, scratch)
        if "realloc" in groups:
            workloads += realloc_workloads(build_dir)
        if "programs" in groups:
            say("generating the programs' inputs")
            workloads += program_workloads(scratch)
        if "dump" in groups:
            workloads.extend(dump_workloads(build_dir, scratch))
        if "sites" in groups:
            workloads += attach_variants(workloads, "sites", "ZU_MALLOC_SITES", SITES_VARIANTS, SITES_CHURN,
                                         build_dir, allocators, scratch)
        if "checks" in groups:
            workloads += attach_variants(workloads, "checks", "ZU_MALLOC_CHECK", CHECKS_VARIANTS, CHECKS_CHURN,
                                         build_dir, allocators, scratch)
        current = None
        for workload in workloads:
            if workload.group != current:
                current = workload.group
                say(f"{current} ({time.monotonic() - started:.0f} s so far)")
            result = run_workload(workload, allocators, args.runs, not args.no_warmup, spawn, scratch, cpu)
            if result:
                data["workloads"].append(result)
        if "micro" in groups:
            say("libzu micro-benchmarks")
            data["micro"] = run_micro(build_dir, scratch)
        if "instructions" in groups:
            say("instructions per pair (callgrind)")
            data["instructions"] = run_instructions(build_dir)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    data["seconds"] = round(time.monotonic() - started, 1)

    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out-dir", help="default: BUILD_DIR/bench-results")
    parser.add_argument("--runs", type=int, default=5, help="counted runs per allocator (default 5)")
    parser.add_argument("--no-warmup", action="store_true")
    parser.add_argument("--only", action="append", default=[], choices=GROUPS, metavar="GROUP",
                        help="run only these groups: " + ", ".join(GROUPS))
    parser.add_argument("--allocator", action="append", default=[], help="run only these allocators")
    parser.add_argument("--cpu", default="auto", metavar="N|auto|off",
                        help="the CPU that the one-thread rows run on (default auto: the idlest one when the "
                             "suite starts; off: no pinning)")
    parser.add_argument("--publish", action="store_true", help="also update docs/benchmarks.md")
    parser.add_argument("--from-json", metavar="FILE",
                        help="run nothing: write the tables and the plot from an earlier results.json")
    args = parser.parse_args()

    build_dir = os.path.abspath(args.build_dir)
    out_dir = os.path.abspath(args.out_dir or os.path.join(build_dir, "bench-results"))
    os.makedirs(out_dir, exist_ok=True)
    spawn = driver(build_dir, "bench_spawn")
    for name in ("bench_spawn", "bench_churn", "bench_realloc", "bench_zone_dump", "bench_trace_replay",
                 "trace_recorder.so"):
        if not args.from_json and not os.path.exists(driver(build_dir, name)):
            sys.exit(f"{driver(build_dir, name)} is not built: build the target `bench` or `{name}` first")
    if args.from_json:
        with open(args.from_json, encoding="utf-8") as handle:
            data = json.load(handle)
    else:
        data = run_suite(args, build_dir, spawn)

    json_path = os.path.join(out_dir, "results.json")
    markdown_path = os.path.join(out_dir, "results.md")
    plot_path = os.path.join(out_dir, "churn.svg")
    if not args.from_json:
        with open(json_path, "w", encoding="utf-8") as out:
            json.dump(data, out, indent=1)
    with open(markdown_path, "w", encoding="utf-8") as out:
        out.write(render_markdown(data, os.path.basename(plot_path)))
    if plot.write_churn_plot(data, plot_path):
        say(f"wrote {plot_path}")
    if args.from_json:
        say(f"wrote {markdown_path}")
    else:
        say(f"wrote {markdown_path} and {json_path}; the suite took {data['seconds']:.0f} s")
    if args.publish:
        publish(data, plot_path)


if __name__ == "__main__":
    main()
