#!/usr/bin/env python3
"""Allocation sites (ZU_MALLOC_SITES) on site_probe, the first argument: a
program whose blocks come from three functions through every allocating
entry point, which prints its functions' addresses and the blocks it holds;
and on the threads of watch_probe, the second argument.

What the dumps must say is read from the probe's own account, not from the
allocator: each block's first frame lies in the function that made (or
last resized) it, at the offset its symbol names; with more frames, the
next one lies in their caller. The heap with sites on must be the heap with
sites off, byte for byte and at the same addresses (address randomisation
off), also when the site table runs out of memory.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from heapmap_lib.reader import read_input  # noqa: E402

PROBE = None
WATCH_PROBE = None
SYMBOL = re.compile(r"(\S+)\+0x([0-9a-f]+) \((.*)\)")


class Run:
    """One run of the probe: its account, its dump at exit and its stderr."""

    def __init__(self, directory, mode, sites, dump_format="json", stats=False, setarch=False, name="heap",
                 probe=None):
        path = os.path.join(directory, f"{name}.{dump_format}")
        environment = dict(os.environ, ZU_MALLOC_SITES=str(sites), ZU_MALLOC_DUMP="exit",
                           ZU_MALLOC_DUMP_FORMAT=dump_format, ZU_MALLOC_DUMP_FILE=path,
                           ZU_MALLOC_DUMP_CONTENTS="all", ZU_MALLOC_STATS="1" if stats else "0")
        command = (["setarch", "-R"] if setarch else []) + [probe or PROBE, mode]
        done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        self.output, self.stderr = done.stdout, done.stderr
        with open(path, encoding="utf-8") as dump:
            self.dump_text = dump.read()
        self.functions, self.held = {}, []
        for line in self.output.splitlines():
            words = line.split()
            if words[0] == "function":
                self.functions[words[1]] = int(words[2], 16)
            elif words[0] == "block":
                self.held.append((words[1], int(words[2], 16)))
        if dump_format == "json":
            self.dump = json.loads(self.dump_text)
            self.blocks = [block for zone in self.dump["zones"] for block in zone["blocks"]]

    def block_holding(self, address):
        """The dump's block whose payload holds address (an aligned pointer
        lies inside its large zone's one block)."""
        for block in self.blocks:
            start = int(block["address"], 16)
            if start <= address < start + max(block["size"], 1):
                return block
        return None


class Sites(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.dir = self.directory.name

    def tearDown(self):
        self.directory.cleanup()

    def check_frame(self, run, frame, function):
        """frame lies in function, at the offset that its symbol names."""
        name = run.dump["symbols"].get(frame)
        self.assertIsNotNone(name, f"no symbol for {frame}")
        match = SYMBOL.fullmatch(name)
        self.assertIsNotNone(match, name)
        self.assertEqual(match.group(1), function, name)
        self.assertEqual(os.path.realpath(match.group(3)), os.path.realpath(PROBE))
        offset = int(frame, 16) - run.functions[function]
        self.assertEqual(int(match.group(2), 16), offset, name)
        self.assertTrue(0 < offset < 1024, name)

    def test_every_live_block_is_attributed_to_its_function(self):
        for depth in (1, 4):
            with self.subTest(depth=depth):
                run = Run(self.dir, "sites", depth)
                self.assertEqual(len(run.functions), 4)
                held = {}
                for function, address in run.held:
                    block = run.block_holding(address)
                    self.assertIsNotNone(block, f"{address:#x} of {function} is not in the dump")
                    held[block["address"]] = function
                self.assertEqual(len(held), len(run.held))
                self.assertEqual(set(held.values()), {"make_nodes", "make_strings", "make_buffers"})
                for block in run.blocks:
                    if block["state"] == "free":
                        self.assertNotIn("site", block)
                        continue
                    if block["address"] not in held:
                        # Only the unwinder's loading, before sites start, makes blocks of its own.
                        self.assertGreater(depth, 1, f"a block the probe did not make: {block}")
                        self.assertEqual(block["site"], [])
                        continue
                    site = block["site"]
                    self.assertTrue(1 <= len(site) <= depth, block)
                    self.check_frame(run, site[0], held[block["address"]])
                    if depth > 1:
                        self.assertGreater(len(site), 2)
                        self.check_frame(run, site[1], "build")
                # heapmap reads the sites and symbols back.
                dump = read_input(run.dump_text).dumps[0]
                sited = [b for zone in dump.zones for b in zone.blocks if b.site]
                self.assertEqual(len(sited), len(held))
                self.assertEqual(dump.symbols[sited[0].site[0]], run.dump["symbols"][f"{sited[0].site[0]:#x}"])

    def test_the_heap_is_the_same_with_and_without_sites(self):
        if os.environ.get("ZU_COVERAGE_BUILD"):
            self.skipTest("in a coverage build, gcov's runtime keeps its counts in the heap, so no two runs agree")
        if subprocess.run(["setarch", "-R", "true"], capture_output=True).returncode != 0:
            self.skipTest("setarch -R cannot turn address randomisation off here")
        for mode in ("sites", "nomemory"):
            for dump_format in ("text", "json"):
                with self.subTest(mode=mode, format=dump_format):
                    runs = [Run(self.dir, mode, sites, dump_format, setarch=True, name=f"{mode}{sites}{index}")
                            for index, sites in enumerate((0, 0, 1))]
                    # The stamp line of a text dump holds the time and the process id.
                    texts = [run.dump_text.split("\n", 1)[1] for run in runs]
                    if dump_format == "json":
                        self.assertTrue(any(block.get("site") for block in runs[2].blocks))
                        self.assertNotIn("symbols", runs[0].dump)
                        texts = [self.without_sites(run.dump) for run in runs]
                    # Two runs without sites agree, or the comparison would prove nothing.
                    self.assertEqual(texts[0], texts[1])
                    self.assertEqual(texts[2], texts[0])
                    self.assertEqual(runs[2].output, runs[0].output)

    @staticmethod
    def without_sites(dump):
        dump = dict(dump, time=0, pid=0)
        dump.pop("symbols", None)
        for zone in dump["zones"]:
            for block in zone["blocks"]:
                block.pop("site", None)
        return json.dumps(dump)

    def test_without_memory_for_the_table_blocks_have_no_site(self):
        run = Run(self.dir, "nomemory", 1, stats=True)
        held = {run.block_holding(address)["address"]: function for function, address in run.held}
        unknown = [block for block in run.blocks if block["state"] == "allocated" and block["site"] == []]
        sited = [block for block in run.blocks if block["state"] == "allocated" and block["site"]]
        # The blocks made while the table had no memory, and only they.
        self.assertEqual(sorted(block["address"] for block in unknown),
                         sorted(address for address, function in held.items() if function == "make_images"))
        self.assertEqual(len(unknown), 40)
        self.assertEqual(len(unknown) + len(sited), len(held))
        for block in sited:
            self.check_frame(run, block["site"][0], held[block["address"]])
        self.assertIn("zu_malloc: allocations whose site could not be recorded for lack of memory, since the start: "
                      f"{len(unknown)}\n", run.stderr)
        self.assertRegex(run.stderr, re.compile(rf"^zu_malloc: +{len(unknown)} +\d+  unknown \(no site recorded\)$",
                                                re.M))

    def test_a_replaced_object_file_gives_offsets_not_names(self):
        """The program's file is gone by the time of the dump, a file of
        garbage in its place: its frames are named by their offsets in it."""
        copy = os.path.join(self.dir, "site_probe")
        shutil.copy(PROBE, copy)
        run = Run(self.dir, "replaced", 1, probe=copy)
        frames = {block["site"][0] for block in run.blocks if block["state"] == "allocated"}
        self.assertGreater(len(frames), 3)
        for frame in frames:
            name = run.dump["symbols"][frame]
            self.assertRegex(name, r"^0x[0-9a-f]+ \(" + re.escape(copy) + r" \(deleted\)\)$")

    def test_threads_unwind_while_dumps_name_their_sites(self):
        """Eight threads of watch_probe allocate, each call unwinding four
        frames, while signals ask for dumps, which name the sites under the
        lock as the threads wait."""
        path = os.path.join(self.dir, "threads.jsonl")
        environment = dict(os.environ, ZU_MALLOC_SITES="4", ZU_MALLOC_DUMP="signal:USR2",
                           ZU_MALLOC_DUMP_FORMAT="json", ZU_MALLOC_DUMP_CONTENTS="headers",
                           ZU_MALLOC_DUMP_FILE=path)
        done = subprocess.run([WATCH_PROBE, "threads"], env=environment, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path, encoding="utf-8") as dumps:
            dumps = read_input(dumps.read()).dumps
        self.assertGreaterEqual(len(dumps), 2)
        for dump in dumps:
            sited = [block for zone in dump.zones for block in zone.blocks if block.site]
            self.assertGreater(len(sited), 8)
            self.assertIn("churn", {dump.symbols.get(block.site[0], "").split("+")[0] for block in sited})
            self.assertTrue(all(len(block.site) > 1 for block in sited))

    def test_leak_list_groups_by_site(self):
        run = Run(self.dir, "sites", 1, stats=True)
        expected = {}
        for block in run.blocks:
            if block["state"] == "allocated":
                count, size = expected.get(block["site"][0], (0, 0))
                expected[block["site"][0]] = (count + 1, size + block["size"])
        self.assertGreater(len(expected), 3)
        lines = run.stderr.splitlines()
        self.assertIn(f"zu_malloc: live blocks at exit: {sum(c for c, _ in expected.values())} "
                      f"({sum(s for _, s in expected.values())} bytes), by allocation site", lines)
        start = lines.index("zu_malloc:        count        bytes  site, innermost frame first")
        listed, previous = {}, None
        for line, after in zip(lines[start + 1:], lines[start + 2:] + [""]):
            match = re.fullmatch(r"zu_malloc: +(\d+) +(\d+)  (0x[0-9a-f]+) (.*)", line)
            if not match:
                continue
            frame = match.group(3)
            listed[frame] = (int(match.group(1)), int(match.group(2)))
            self.assertEqual(match.group(4), run.dump["symbols"][frame])
            addresses = after.split()[2:]
            self.assertEqual(after.split()[1], "blocks")
            self.assertEqual(len(addresses), min(4, listed[frame][0]) + (listed[frame][0] > 4))
            for address in addresses[:4]:
                self.assertEqual(run.block_holding(int(address, 16))["site"][0], frame)
            # The largest groups come first.
            if previous is not None:
                self.assertGreaterEqual(previous, listed[frame][1])
            previous = listed[frame][1]
        self.assertEqual(listed, expected)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv.pop(1))
    WATCH_PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
