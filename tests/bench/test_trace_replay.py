#!/usr/bin/env python3
"""Tests of the benchmark suite's trace recorder and replayer.

    test_trace_replay.py RECORDER REPLAYER SUBJECT ZU_MALLOC

trace_subject makes one call of every kind with sizes of its own (1001 to
1007); its trace must hold exactly those calls, linked by their pointers,
the second thread's under another number and the forked child's not at
all. Traces of the subject and of a real program (python3 with its own
allocator off, so that every object is a malloc) must replay under the C
library's allocator and under ours with every free matched to a live
block: a free that the pre-pass mismatched would be a double or invalid
free, which the C library's allocator stops on.
"""

import glob
import os
import subprocess
import sys
import tempfile
import unittest

RECORDER, REPLAYER, SUBJECT, ZU_MALLOC = sys.argv[1:5]
del sys.argv[1:5]

PYTHON_SCRIPT = "rows = [[str(i) * (i % 50), {i: i}] for i in range(20000)]\ndel rows[::2]\nprint(len(rows))\n"


def record(directory, argv, limit=None, env=None):
    """Runs argv under the recorder; returns the traces it left, by program."""
    run_env = dict(os.environ, ZU_TRACE_DIR=directory, LD_PRELOAD=RECORDER, **(env or {}))
    if limit is not None:
        run_env["ZU_TRACE_LIMIT"] = str(limit)
    subprocess.run(argv, env=run_env, check=True, stdout=subprocess.DEVNULL)
    traces = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.zutrace"))):
        program = os.path.basename(path).split(".")[0]
        # Two processes of one program would otherwise hide one another.
        if program in traces:
            raise AssertionError(f"two traces of {program}: {traces[program]} and {path}")
        traces[program] = path
    return traces


def read(trace):
    """(header fields, [(thread, op, fields)]) from --print."""
    lines = subprocess.run([REPLAYER, "--print", trace], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    header = dict(item.split("=") for item in lines[0].lstrip("# ").split())
    records = []
    for line in lines[1:]:
        thread, op, *fields = line.split()
        records.append((int(thread), op, {k: int(v, 0) for k, v in (f.split("=") for f in fields)}))
    return header, records


def replay(trace, preload=None):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    result = subprocess.run([REPLAYER, trace], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"replay under {preload or 'glibc'} failed ({result.returncode}): {result.stderr}")
    return {k: float(v) for k, v in (f.split("=") for f in result.stdout.split())}


class SubjectTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        traces = record(cls.scratch.name, [SUBJECT])
        cls.traces = traces
        cls.header, cls.records = read(traces["trace_subject"])

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_one_trace_per_process_the_forked_child_none(self):
        self.assertEqual(list(self.traces), ["trace_subject"])
        self.assertNotIn(1007, [fields["size"] for _, _, fields in self.records])

    def test_every_call_recorded_with_its_arguments_and_links(self):
        ours = [r for r in self.records if 1001 <= r[2]["size"] <= 1024]
        self.assertEqual([(op, f["size"], f["extra"]) for _, op, f in ours], [
            ("malloc", 1001, 0), ("calloc", 1002, 3), ("realloc", 1003, 0), ("posix_memalign", 1004, 64),
            ("aligned_alloc", 1024, 128), ("memalign", 1005, 256), ("malloc", 1006, 0)])
        malloc_a, calloc_b, realloc_a, memalign_c, aligned_d, memalign_e, in_thread = ours
        self.assertEqual(realloc_a[2]["argument"], malloc_a[2]["result"])
        for _, _, fields in ours:
            self.assertNotEqual(fields["result"], 0)
        frees = [f["argument"] for _, op, f in self.records if op == "free"]
        # The thread frees its block, then main frees its five in order.
        self.assertIn(in_thread[2]["result"], frees)
        last = [realloc_a, calloc_b, memalign_c, aligned_d, memalign_e]
        positions = [frees.index(r[2]["result"]) for r in last]
        self.assertEqual(positions, sorted(positions))

    def test_threads_are_numbered_apart(self):
        main_thread = self.records[0][0]
        in_thread = [t for t, _, f in self.records if f["size"] == 1006]
        self.assertEqual(len(in_thread), 1)
        self.assertNotEqual(in_thread[0], main_thread)

    def test_header_counts_every_call(self):
        self.assertEqual(int(self.header["calls"]), len(self.records))
        self.assertEqual(self.header["program"], "trace_subject")

    def test_replays_under_both_allocators(self):
        for preload in (None, ZU_MALLOC):
            with self.subTest(allocator=preload or "glibc"):
                fields = replay(self.traces["trace_subject"], preload)
                self.assertEqual(fields["ops"], len(self.records))
                self.assertEqual((fields["lost_lives"], fields["dropped_frees"], fields["unfinished"]), (0, 0, 0))


class Bound(unittest.TestCase):
    def test_calls_past_the_limit_are_counted_not_recorded(self):
        with tempfile.TemporaryDirectory() as scratch:
            trace = record(scratch, [SUBJECT], limit=5)["trace_subject"]
            header, records = read(trace)
            self.assertEqual(len(records), 5)
            self.assertEqual(int(header["capacity"]), 5)
            self.assertGreater(int(header["calls"]), 5)
            self.assertEqual(replay(trace)["ops"], 5)


class RealProgram(unittest.TestCase):
    def test_python_trace_replays_every_free_matched(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = os.path.join(scratch, "rows.py")
            with open(script, "w", encoding="ascii") as out:
                out.write(PYTHON_SCRIPT)
            traces = record(scratch, [sys.executable, script], env={"PYTHONMALLOC": "malloc"})
            trace = next(path for name, path in traces.items() if name.startswith("python"))
            _, records = read(trace)
            frees = sum(1 for _, op, f in records if op == "free" and f["argument"] != 0)
            self.assertGreater(frees, 20000)
            for preload in (None, ZU_MALLOC):
                with self.subTest(allocator=preload or "glibc"):
                    fields = replay(trace, preload)
                    self.assertEqual(fields["ops"], len(records))
                    self.assertEqual((fields["lost_lives"], fields["dropped_frees"]), (0, 0))
                    self.assertGreater(fields["alloc_ns"], 0)
                    self.assertGreater(fields["peak_rss_kib"], 0)


if __name__ == "__main__":
    unittest.main()
