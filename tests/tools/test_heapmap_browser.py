#!/usr/bin/env python3
"""The heap map's page in a real browser: headless Chromium, driven through
the DevTools protocol, on the allocator's own dumps of real programs.

- heapmap_program allocates from three functions and changes its heap in
  three stages; the allocator writes a text dump of each stage
  (ZU_MALLOC_DUMP=signal:USR2) into the file where the program's standard
  output goes too. What the page must show is read straight from that
  text, not through heapmap's parser: the zones and blocks of each dump,
  the payload addresses (a payload is 16-byte aligned, so its first hex row
  starts at it), and the blocks that came and went between dumps.
- The same program with ZU_MALLOC_SITES=2 and JSON dumps every 20 calls:
  the sites on the page are those of the dump's own "site" and "symbols".
- python3, every object a malloc call (PYTHONMALLOC=malloc), with sites
  and a dump every 25 000 calls: the page draws every dump exactly, and
  the README's two screenshots are taken of it.

Environment: HEAPMAP_PROGRAM (the test program, required), HEAPMAP_LIBRARY
(libzu_malloc.so, to preload into python3, required), HEAPMAP_WORK_DIR
(where the dumps, the pages and the screenshots go; a temporary directory
by default), HEAPMAP_SCREENSHOT_DIR (where the two screenshots are copied
as heapmap-explorer-heap.png and heapmap-explorer-timeline.png, when set).
Exits with 77 (skipped) when no Chromium is installed, unless CI is set,
where that is a failure.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
TOOLS = os.path.join(HERE, os.pardir, os.pardir, "tools")
sys.path.insert(0, TOOLS)

from devtools_pipe import Browser, find_chromium  # noqa: E402
from real_python import real_python  # noqa: E402

SKIPPED = 77
ALL = "{classes: ['tiny', 'small', 'large'], states: ['allocated', 'free'], minSize: null, maxSize: null}"
browser = None
work = None


def read_series(text):
    """Per dump: its zones [(kind, size, address)] and blocks
    [(state, size, payload, zone address)], read off the text."""
    dumps = []
    lines = text.split("\n")
    for index, line in enumerate(lines):
        if line.startswith("=== zu_malloc dump "):
            dumps.append({"zones": [], "blocks": []})
        elif re.fullmatch(r"new (tiny|small|large) zone:", line):
            dumps[-1]["zones"].append([line.split()[1], int(lines[index + 1][len("size: "):]), None])
        elif re.fullmatch(r"new (allocated|free) header:", line):
            row = lines[index + 3]
            payload = int(row.split(":")[0], 16) if row.startswith("0x") else None
            zone = dumps[-1]["zones"][-1]
            if zone[2] is None:
                zone[2] = payload - 64          # the first payload lies at zone + 64
            dumps[-1]["blocks"].append((line.split()[1], int(lines[index + 1][len("size: "):]), payload, zone[2]))
    return dumps


def allocated(dump):
    return {(payload, size) for state, size, payload, _ in dump["blocks"] if state == "allocated"}


def setUpModule():
    global browser, work
    work = os.environ.get("HEAPMAP_WORK_DIR") or tempfile.mkdtemp(prefix="heapmap-browser-")
    os.makedirs(work, exist_ok=True)
    browser = Browser(find_chromium(), log=open(os.path.join(work, "chromium.log"), "wb"))


def tearDownModule():
    browser.close()


def run_with_dumps(argv, dump_path, environment, output_to_dump=False):
    """Runs a program whose allocator writes its dumps to dump_path; with
    output_to_dump, the program's standard output goes there too (appended,
    so that its lines fall between the dumps)."""
    if os.path.exists(dump_path):
        os.remove(dump_path)
    env = dict(os.environ, ZU_MALLOC_DUMP_FILE=dump_path, **environment)
    with open(dump_path if output_to_dump else os.devnull, "ab") as output:
        subprocess.run(argv, stdout=output, env=env, check=True, timeout=120)
    with open(dump_path, encoding="utf-8") as source:
        return source.read()


def read_json_series(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def allocated_json(dump):
    return [block for zone in dump["zones"] for block in zone["blocks"] if block["state"] == "allocated"]


def site_symbols(dump, block):
    """The names of a JSON block's frames (the address where it has none)."""
    return [dump["symbols"].get(frame, frame) for frame in block.get("site", [])]


def heapmap(*arguments):
    """Runs in the work directory, so that pages are titled by plain file names."""
    return subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), *arguments],
                          capture_output=True, text=True, cwd=work)


class PageTest(unittest.TestCase):
    @classmethod
    def open(cls, page_path):
        cls.page = browser.open("file://" + os.path.abspath(page_path))
        cls.page.wait_for("window.heapmap && window.heapmap.ready")

    def js(self, expression):
        return self.page.evaluate(expression)

    def setUp(self):
        self.js(f"heapmap.setFilter({ALL}); heapmap.search(''); heapmap.setColourBySite(false); "
                "heapmap.setDump(0); heapmap.fit()")

    def tearDown(self):
        self.assertEqual(browser.exceptions, [], "the page threw")

    def hover(self, address):
        point = self.js(f"heapmap.screenOf('{address:#x}')")
        self.assertIsNotNone(point, f"{address:#x} is not on the screen")
        self.page.mouse("mouseMoved", point["x"], point["y"])
        return self.js("heapmap.state()")


class RealProgram(PageTest):
    @classmethod
    def setUpClass(cls):
        cls.dump_path = os.path.join(work, "heapmap-program.txt")
        text = run_with_dumps([os.environ["HEAPMAP_PROGRAM"]], cls.dump_path,
                              {"ZU_MALLOC_DUMP": "signal:USR2", "ZU_MALLOC_DUMP_CONTENTS": "all"},
                              output_to_dump=True)
        cls.series = read_series(text)
        cls.first_output = next(number for number, line in enumerate(text.split("\n"), 1)
                                if line.startswith("heapmap_program: "))
        page_path = os.path.join(work, "heapmap-program.html")
        done = heapmap(os.path.basename(cls.dump_path), "-o", page_path)
        assert done.returncode == 0, done.stderr
        cls.warnings = done.stderr.splitlines()
        cls.open(page_path)

    def test_reads_the_series_and_skips_the_program_output(self):
        self.assertEqual(len(self.series), 3)
        self.assertGreater(self.first_output, 10)
        self.assertEqual(self.warnings, ["heapmap: heapmap-program.txt: skipped 3 lines of program output, "
                                         f"the first at line {self.first_output}"])
        self.assertEqual(self.js("heapmap.state().dumps"), 3)
        self.assertEqual(self.js("heapmap.state().meta.seq"), 1)

    def test_draws_every_zone_and_block_of_each_dump(self):
        for index, expected in enumerate(self.series):
            with self.subTest(dump=index):
                self.js(f"heapmap.setDump({index})")
                state = self.js("heapmap.state()")
                self.assertEqual(state["dump"], index)
                self.assertEqual((state["zones"], state["blocks"]), (len(expected["zones"]), len(expected["blocks"])))
                self.assertEqual((state["drawn"]["zones"], state["drawn"]["blocks"]),
                                 (len(expected["zones"]), len(expected["blocks"])))     # the whole heap is in view
                self.assertEqual(state["zoneAddresses"], [f"{zone[2]:#x}" for zone in expected["zones"]])
                blocks = self.js("heapmap.blocks()")
                self.assertEqual([(b["state"], b["size"], b["address"], b["zone"]) for b in blocks],
                                 [(s, size, f"{p:#x}", f"{z:#x}") for s, size, p, z in expected["blocks"]])

    def test_filter_and_search(self):
        expected = self.series[0]
        self.js("heapmap.setFilter({states: ['allocated'], minSize: 17, maxSize: 4096})")
        wanted = {f"{p:#x}" for state, size, p, _ in expected["blocks"] if state == "allocated" and 17 <= size <= 4096}
        self.assertGreater(len(wanted), 8)
        state = self.js("heapmap.state()")
        self.assertEqual(state["matching"], len(wanted))
        self.assertEqual({b["address"] for b in self.js("heapmap.blocks()") if b["matches"]}, wanted)
        self.assertIn(f"{len(wanted)} of {len(expected['blocks'])} blocks", state["message"])
        self.js("heapmap.setFilter({classes: ['small', 'large']})")
        state = self.js("heapmap.state()")
        self.assertEqual(state["zones"], sum(1 for zone in expected["zones"] if zone[0] != "tiny"))
        self.assertEqual(state["blocks"], sum(1 for b in expected["blocks"] if b[3] in
                                              {z[2] for z in expected["zones"] if z[0] != "tiny"}))
        # An address inside a tiny block: the search brings the tiny zones back and jumps there.
        state_, size, payload, zone = next(b for b in expected["blocks"] if b[0] == "allocated" and b[1] >= 32)
        for address in (payload + 5, payload - 20):         # in the payload, in the header
            with self.subTest(address=hex(address)):
                result = self.js(f"heapmap.search('{address:#x}')")
                self.assertEqual(result, {"kind": "address", "found": f"{payload:#x}", "zone": f"{zone:#x}"})
                state = self.js("heapmap.state()")
                self.assertEqual(state["selected"], f"{payload:#x}")
                self.assertIn("tiny", state["filter"]["classes"])
                self.assertFalse(state["view"]["fit"])
                self.assertIsNotNone(self.js(f"heapmap.screenOf('{payload:#x}')"))
        missing = self.js("heapmap.search('0x10')")
        self.assertEqual(missing["found"], None)
        self.assertEqual(self.js("heapmap.search('make_node')")["kind"], "site")
        self.assertIn("records no allocation sites", self.js("heapmap.state().message"))

    def test_hover_shows_the_block(self):
        node = next(b for b in self.series[0]["blocks"] if b[0] == "allocated")   # the first node
        _, size, payload, zone = node
        self.js(f"heapmap.zoomTo('{payload:#x}')")
        state = self.hover(payload)
        self.assertEqual(state["hovered"], f"{payload:#x}")
        point = self.js(f"heapmap.screenOf('{payload:#x}')")
        self.assertEqual(self.js(f"heapmap.blockAt({point['x']}, {point['y']}).address"), f"{payload:#x}")
        details = state["details"]
        for words in (f"{payload:#x}", f"header at {payload - 32:#x}", f"{size} bytes", "allocated",
                      f"tiny zone {zone:#x}", "6e 6f 64 65 00",       # "node" and its NUL
                      "not recorded"):
            self.assertIn(words, details)
        self.page.mouse("mouseMoved", 1, 1)
        self.assertIsNone(self.js("heapmap.state().hovered"))

    def test_timeline_marks_the_changes(self):
        box = self.js("(() => { const r = document.getElementById('next').getBoundingClientRect(); "
                      "return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()")
        for index in (1, 2):
            with self.subTest(dump=index):
                self.page.mouse("mousePressed", box["x"], box["y"], "left", 1)    # the "next" button
                self.page.mouse("mouseReleased", box["x"], box["y"], "left", 1)
                before, after = self.series[index - 1], self.series[index]
                appeared, gone = allocated(after) - allocated(before), allocated(before) - allocated(after)
                self.assertTrue(appeared and gone)
                zones_now = {zone[2] for zone in after["zones"]}
                gone_here = [p for p, _ in gone if any(b[2] == p for b in before["blocks"] if b[3] in zones_now)]
                state = self.js("heapmap.state()")
                self.assertEqual(state["dump"], index)
                self.assertEqual(self.js("document.getElementById('slider').value"), str(index))
                self.assertEqual((state["changes"]["appeared"], state["changes"]["disappeared"]),
                                 (len(appeared), len(gone)))
                self.assertEqual((state["drawn"]["appeared"], state["drawn"]["gone"]), (len(appeared), len(gone_here)))
                self.assertEqual({b["address"] for b in self.js("heapmap.blocks()") if b["appeared"]},
                                 {f"{p:#x}" for p, _ in appeared})
                self.assertIn(f"{len(appeared)} block{'s' if len(appeared) != 1 else ''} appeared", state["changesText"])
                self.assertIn("appeared since the previous dump", state["legend"])
        self.assertTrue(self.js("document.querySelectorAll('#plot polyline').length === 2"))


def shoot(page, name):
    page.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")
    path = os.path.join(work, name)
    page.screenshot(path)
    with open(path, "rb") as image:
        assert image.read(8) == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG image"
    copy_to = os.environ.get("HEAPMAP_SCREENSHOT_DIR")
    if copy_to:
        shutil.copyfile(path, os.path.join(copy_to, name))


class WithSites(PageTest):
    """heapmap_program again, with its sites: JSON dumps every 20 calls and
    at each stage."""

    @classmethod
    def setUpClass(cls):
        path = os.path.join(work, "heapmap-sites.jsonl")
        text = run_with_dumps([os.environ["HEAPMAP_PROGRAM"]], path,
                              {"ZU_MALLOC_DUMP": "every:20,signal:USR2", "ZU_MALLOC_DUMP_FORMAT": "json",
                               "ZU_MALLOC_SITES": "2"})
        cls.series = read_json_series(text)
        done = heapmap(os.path.basename(path), "-o", os.path.join(work, "heapmap-sites.html"))
        assert done.returncode == 0 and done.stderr == "", done.stderr
        cls.open(os.path.join(work, "heapmap-sites.html"))
        # The dump with the most blocks allocated, and its blocks with a site:
        # those of the unwinder's loading, before sites start, have none.
        cls.index = max(range(len(cls.series)), key=lambda i: len(allocated_json(cls.series[i])))
        cls.dump = cls.series[cls.index]
        cls.blocks = [block for block in allocated_json(cls.dump) if block["site"]]
        cls.unsited = len(allocated_json(cls.dump)) - len(cls.blocks)

    def setUp(self):
        super().setUp()
        self.js(f"heapmap.setDump({self.index})")

    def test_search_by_site(self):
        self.assertGreaterEqual(len(self.series), 6)
        self.assertLess(self.unsited, 10)
        self.assertEqual(self.js("heapmap.state().dump"), self.index)
        result = self.js("heapmap.search('make_string')")
        wanted = sorted(b["address"] for b in self.blocks if site_symbols(self.dump, b)[0].startswith("make_string+"))
        # The page's sites are those of the whole series.
        stacks = {tuple(b["site"]) for dump in self.series for b in allocated_json(dump)
                  if b["site"] and site_symbols(dump, b)[0].startswith("make_string+")}
        self.assertGreater(len(wanted), 4)
        self.assertEqual((result["kind"], result["sites"], sorted(result["addresses"])), ("site", len(stacks), wanted))
        state = self.js("heapmap.state()")
        self.assertEqual(state["matching"], len(wanted))
        self.assertEqual({b["address"] for b in self.js("heapmap.blocks()") if b["matches"]}, set(wanted))
        # An outer frame matches too: every block was made by a function that main called.
        from_main = [b for b in self.blocks if site_symbols(self.dump, b)[1].startswith("main+")]
        self.assertEqual(len(from_main), len(self.blocks))
        self.assertEqual(self.js("heapmap.search('main+')")["blocks"], len(from_main))

    def test_details_and_colours_by_site(self):
        block = next(b for b in self.blocks if site_symbols(self.dump, b)[0].startswith("make_buffer+"))
        self.js(f"heapmap.zoomTo('{block['address']}')")
        details = self.hover(int(block["address"], 16))["details"]
        inner, outer = site_symbols(self.dump, block)
        self.assertIn(f"{inner}  {block['site'][0]}", details)
        self.assertIn(f"{outer}  {block['site'][1]}", details)
        self.assertRegex(inner, r"^make_buffer\+0x[0-9a-f]+ \(/.*heapmap_program\)$")
        self.js("heapmap.setColourBySite(true)")
        legend = self.js("heapmap.state().legend")
        # Every stack, and the blocks without one, by the name of its first frame.
        counts = {}
        for b in allocated_json(self.dump):
            counts[tuple(b["site"])] = counts.get(tuple(b["site"]), 0) + 1
        label = {stack: f"{self.dump['symbols'][stack[0]] if stack else 'no site recorded'} ({count})"
                 for stack, count in counts.items()}
        shown = [item for item in legend if "heapmap_program)" in item or item.startswith("no site recorded")]
        # The twelve with the most blocks, the rest summed up (a compiler
        # that unrolls main's loops makes a stack of each call).
        self.assertEqual(len(shown), min(12, len(counts)))
        self.assertLessEqual(set(shown), set(label.values()))
        least = min(count for stack, count in counts.items() if label[stack] in shown)
        self.assertTrue(all(count <= least for stack, count in counts.items() if label[stack] not in shown))
        if len(counts) > 12:
            self.assertIn(f"and {len(counts) - 12} more sites", legend)


PYTHON_SCRIPT = """\
import json
inventory = {}
for i in range(1500):
    inventory[f"item-{i}"] = {"id": i, "tags": ["red", "green", "blue"][: i % 4], "name": "part " * (i % 9)}
text = json.dumps(inventory)
del inventory
back = json.loads(text)
print(len(back))
"""


class RealPython(PageTest):
    """python3 building, dumping and reading back a dictionary: the README's
    screenshots."""

    @classmethod
    def setUpClass(cls):
        python = real_python()
        if python is None:
            raise unittest.SkipTest("no python3 interpreter (an ELF file) to run under the allocator")
        script = os.path.join(work, "inventory.py")
        with open(script, "w", encoding="ascii") as out:
            out.write(PYTHON_SCRIPT)
        path = os.path.join(work, "heapmap-python.jsonl")
        text = run_with_dumps([python, script], path,
                              {"LD_PRELOAD": os.environ["HEAPMAP_LIBRARY"], "PYTHONMALLOC": "malloc",
                               "ZU_MALLOC_DUMP": "every:25000", "ZU_MALLOC_DUMP_FORMAT": "json",
                               "ZU_MALLOC_SITES": "4"})
        cls.series = read_json_series(text)
        done = heapmap(os.path.basename(path), "-o", os.path.join(work, "heapmap-python.html"))
        assert done.returncode == 0 and done.stderr == "", done.stderr
        cls.open(os.path.join(work, "heapmap-python.html"))

    def test_draws_every_dump_of_a_real_program(self):
        self.assertGreaterEqual(len(self.series), 4)
        for index, dump in enumerate(self.series):
            with self.subTest(dump=index):
                self.js(f"heapmap.setDump({index})")
                state = self.js("heapmap.state()")
                blocks = [block for zone in dump["zones"] for block in zone["blocks"]]
                self.assertGreater(len(blocks), 5000)
                self.assertEqual((state["zones"], state["blocks"]), (len(dump["zones"]), len(blocks)))
                self.assertEqual(state["zoneAddresses"], [zone["address"] for zone in dump["zones"]])
                self.assertEqual(state["meta"]["calls"], dump["calls"])
                # The site that made the most blocks of this dump, by its name.
                names = {}
                for block in blocks:
                    if block.get("site"):
                        name = site_symbols(dump, block)[0]
                        names[name] = names.get(name, 0) + 1
                name = max(names, key=names.get)
                self.assertGreater(names[name], 500)
                made = [b for b in blocks if b.get("site")
                        and any(name.lower() in symbol.lower() for symbol in site_symbols(dump, b))]
                result = self.js(f"heapmap.search({json.dumps(name)})")
                self.assertEqual(sorted(result["addresses"]), sorted(b["address"] for b in made))

    def test_screenshots(self):
        """The heap: the first dump, its fullest tiny zone coloured by site,
        a block under the pointer; the timeline: a tiny
        zone whose blocks came, went and stayed between two dumps, a new one
        under the pointer."""
        index = 0               # no changes marked over the colours
        dump = self.series[index]
        zone = max((z for z in dump["zones"] if z["class"] == "tiny"),
                   key=lambda z: sum(b["state"] == "allocated" for b in z["blocks"]))
        # A block whose frames have the most names (a stripped object names
        # only its exported functions).
        block = max((b for b in zone["blocks"][len(zone["blocks"]) // 3:]
                     if b["state"] == "allocated" and b.get("site") and "bytes" in b),
                    key=lambda b: sum(not name.startswith("0x") for name in site_symbols(dump, b)))
        self.js(f"heapmap.setDump({index}); heapmap.setColourBySite(true)")
        self.js(f"heapmap.zoomToZone('{zone['address']}')")
        details = self.hover(int(block["address"], 16))["details"]
        self.assertIn(site_symbols(dump, block)[0], details)
        shoot(self.page, "heapmap-explorer-heap.png")

        # Of the tiny zones in two dumps in a row, the one with the most of
        # each: blocks that appeared, that disappeared and that stayed.
        def allocated_by_zone(dump):
            return {z["address"]: {(b["address"], b["size"]) for b in z["blocks"] if b["state"] == "allocated"}
                    for z in dump["zones"] if z["class"] == "tiny"}

        candidates = []
        for later in range(1, len(self.series)):
            was, now = allocated_by_zone(self.series[later - 1]), allocated_by_zone(self.series[later])
            for address in set(was) & set(now):
                appeared, gone = now[address] - was[address], was[address] - now[address]
                candidates.append((min(len(appeared), len(gone), len(now[address] & was[address])),
                                   later, address, sorted(appeared)))
        least, later, address, appeared = max(candidates)
        self.assertGreater(least, 10)
        self.js(f"heapmap.setColourBySite(false); heapmap.setDump({later})")
        self.js(f"heapmap.zoomToZone('{address}')")
        block = appeared[len(appeared) // 2][0]
        state = self.hover(int(block, 16))
        self.assertIn("appeared since the previous dump", state["details"])
        self.assertGreaterEqual(state["drawn"]["appeared"], len(appeared))   # the zones below may show too
        shoot(self.page, "heapmap-explorer-timeline.png")


if __name__ == "__main__":
    if find_chromium() is None:
        print("test_heapmap_browser: no chromium on PATH (Debian package chromium)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else SKIPPED)
    unittest.main()
