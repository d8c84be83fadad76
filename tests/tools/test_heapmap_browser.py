#!/usr/bin/env python3
"""The heap map's page in a real browser: headless Chromium, driven through
the DevTools protocol.

The page is made from a real series of dumps: heapmap_program allocates
from three functions and changes its heap between three dumps, with lines
of its own output in between. What the page must show is read straight
from that text, not through heapmap's parser: the zones and blocks of each
dump, the payload addresses (a payload is 16-byte aligned, so its first hex
row starts at it), and the blocks that came and went between dumps. A
second page, from a machine-readable dump made by the fixtures, carries
allocation sites.

Environment: HEAPMAP_PROGRAM (the test program, required),
HEAPMAP_WORK_DIR (where the dump, the pages and the screenshots go; a
temporary directory by default), HEAPMAP_SCREENSHOT_DIR (where the two
screenshots are copied as heapmap-explorer-heap.png and
heapmap-explorer-timeline.png, when set). Exits with 77 (skipped) when no
Chromium is installed, unless CI is set, where that is a failure.
"""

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
from heapmap_fixtures import TINY_AT, Zone, json_dump  # noqa: E402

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
        program = os.environ["HEAPMAP_PROGRAM"]
        cls.dump_path = os.path.join(work, "heapmap-program.txt")
        with open(cls.dump_path, "w") as output:
            subprocess.run([program], stdout=output, check=True)
        with open(cls.dump_path) as source:
            cls.series = read_series(source.read())
        page_path = os.path.join(work, "heapmap-program.html")
        done = heapmap(os.path.basename(cls.dump_path), "-o", page_path)
        assert done.returncode == 0, done.stderr
        cls.warnings = done.stderr.splitlines()
        cls.open(page_path)

    def test_reads_the_series_and_skips_the_program_output(self):
        self.assertEqual(len(self.series), 3)
        self.assertEqual(self.warnings, ["heapmap: heapmap-program.txt: skipped 3 lines of program output, "
                                         "the first at line 1"])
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
        self.assertEqual(self.js("heapmap.search('make_nodes')")["kind"], "site")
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

    def test_screenshots(self):
        first = self.series[0]
        tiny = next(zone for zone in first["zones"] if zone[0] == "tiny")
        node = next(b for b in first["blocks"] if b[0] == "allocated" and b[3] == tiny[2])
        self.js(f"heapmap.zoomToZone('{tiny[2]:#x}')")
        self.hover(node[2] + 32 * 48)                        # a node further along the row
        self.shoot("heapmap-explorer-heap.png")
        self.js("heapmap.setDump(1)")
        self.js(f"heapmap.zoomToZone('{tiny[2]:#x}')")
        self.page.mouse("mouseMoved", 1, 1)
        self.shoot("heapmap-explorer-timeline.png")

    def shoot(self, name):
        self.js("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")
        path = os.path.join(work, name)
        self.page.screenshot(path)
        with open(path, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
        copy_to = os.environ.get("HEAPMAP_SCREENSHOT_DIR")
        if copy_to:
            shutil.copyfile(path, os.path.join(copy_to, name))


class WithSites(PageTest):
    """Sites come only in machine-readable dumps: one made by the fixtures."""

    SITES = {"make_nodes": 0x55d0c0a01234, "make_strings": 0x55d0c0a02345, "make_buffers": 0x55d0c0a03456}

    @classmethod
    def setUpClass(cls):
        zone = Zone("tiny", TINY_AT, 12288)
        cls.sites, offset = {}, 32
        for index in range(12):
            function = ("make_nodes", "make_strings", "make_buffers")[index % 3]
            zone.header(offset, 16, 1)
            zone.write(offset + 32, function.encode())
            cls.sites[TINY_AT + offset + 32] = (cls.SITES[function], 0x55d0c0a0ffff)
            offset += 48
        zone.header(offset, 12288 - offset - 32, 0)
        symbols = {address: f"{name}+0x10 (/tmp/prog)" for name, address in cls.SITES.items()}
        symbols[0x55d0c0a0ffff] = "main+0x40 (/tmp/prog)"
        path = os.path.join(work, "heapmap-sites.jsonl")
        with open(path, "w") as target:
            target.write(json_dump([zone], sites=cls.sites, symbols=symbols, seq=1, pid=1) + "\n")
        done = heapmap(path, "-o", os.path.join(work, "heapmap-sites.html"))
        assert done.returncode == 0 and done.stderr == "", done.stderr
        cls.open(os.path.join(work, "heapmap-sites.html"))

    def test_search_by_site(self):
        result = self.js("heapmap.search('make_strings')")
        wanted = sorted(f"{p:#x}" for p, frames in self.sites.items() if frames[0] == self.SITES["make_strings"])
        self.assertEqual((result["kind"], result["sites"], sorted(result["addresses"])), ("site", 1, wanted))
        state = self.js("heapmap.state()")
        self.assertEqual(state["matching"], 4)
        self.assertEqual({b["address"] for b in self.js("heapmap.blocks()") if b["matches"]}, set(wanted))
        self.assertEqual(self.js("heapmap.search('main+0x40')")["blocks"], 12)   # an outer frame matches too

    def test_details_and_colours_by_site(self):
        payload = next(p for p, frames in self.sites.items() if frames[0] == self.SITES["make_buffers"])
        self.js(f"heapmap.zoomTo('{payload:#x}')")
        details = self.hover(payload)["details"]
        self.assertIn("make_buffers+0x10 (/tmp/prog)  0x55d0c0a03456", details)
        self.assertIn("main+0x40 (/tmp/prog)", details)
        self.js("heapmap.setColourBySite(true)")
        legend = self.js("heapmap.state().legend")
        self.assertEqual(sorted(item for item in legend if "(/tmp/prog)" in item),
                         ["make_buffers+0x10 (/tmp/prog) (4)", "make_nodes+0x10 (/tmp/prog) (4)",
                          "make_strings+0x10 (/tmp/prog) (4)"])


if __name__ == "__main__":
    if find_chromium() is None:
        print("test_heapmap_browser: no chromium on PATH (Debian package chromium)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else SKIPPED)
    unittest.main()
