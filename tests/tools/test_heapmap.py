#!/usr/bin/env python3
"""Tests of tools/heapmap: parsing zone dumps and drawing them.

The fixtures are dumps printed by a small model of the dump: zone memory
with headers written at the allocator's offsets, walked and hex-dumped the
way show_alloc_mem_ex prints it. The model is checked against the 13-line
example written out literally, and the demo's five stages are scripted
from the allocator's rules (requests rounded up to 16, 4096-byte pages).
"""

import functools
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOLS = os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, os.pardir, "tools")
sys.path.insert(0, TOOLS)

from heapmap_fixtures import (LARGE_AT, SEPARATOR, SMALL_AT, TINY_AT, Zone, boundary,  # noqa: E402
                              json_dump, print_dump)
from heapmap_lib.captions import parse_captioned  # noqa: E402
from heapmap_lib.dump import DumpError, parse_dumps  # noqa: E402
from heapmap_lib.svg import MIN_SEGMENT, STRIP, render_svg  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def int32s(values):
    return struct.pack(f"<{len(values)}i", *values)


@functools.lru_cache(maxsize=None)
def demo_stages():
    """The demo's five stages, each as (caption, its dump, the same dump
    with free blocks dumped too)."""
    tiny, small = Zone("tiny", TINY_AT, 12288), Zone("small", SMALL_AT, 413696)
    stages = []

    def stage(caption):
        stages.append((caption, print_dump([tiny, small]), print_dump([tiny, small], True)))

    tiny.header(32, 16, 1), tiny.header(80, 12176, 0), tiny.write(64, bytes(range(10)))
    small.header(32, 112, 1), small.header(176, 413488, 0), small.write(64, b"\xaa" * 100)
    small.header(176, 208, 1), small.header(416, 413248, 0), small.write(208, int32s(range(0, 100, 2)))
    stage("after first alloc")
    tiny.header(32, 16, 0), tiny.header(32, 12224, 0)
    small.header(32, 112, 0), small.header(176, 208, 0), small.header(32, 413632, 0)
    stage("after free")
    tiny.header(32, 32, 1), tiny.header(96, 12160, 0), tiny.write(64, bytes(range(20)))
    small.header(32, 1008, 1), small.header(1072, 413592, 0), small.write(64, b"\xaa" * 1000)
    small.header(1072, 2000, 1), small.header(3104, 410560, 0), small.write(1104, int32s(range(0, 1000, 2)))
    stage("after allocating again")
    small.header(3104, 432, 1), small.header(3568, 410096, 0), small.write(3136, tiny.memory[64:96])
    tiny.header(32, 32, 0), tiny.header(32, 12224, 0)
    small.header(3568, 2016, 1), small.header(5616, 408048, 0), small.write(3600, small.memory[1104:3104])
    small.header(1072, 2000, 0)
    small.header(32, 400, 1), small.header(464, 2608, 0)
    stage("after realloc")
    small.header(3104, 432, 0), small.header(464, 3072, 0)
    small.header(32, 400, 0), small.header(32, 3504, 0)
    small.header(3568, 2016, 0), small.header(32, 413632, 0)
    stage(None)
    return tuple(stages)


def demo_output():
    """What alloc_demo prints: captions in front of every dump but the last."""
    return "".join(("" if caption is None else f"\n\n\n\n\n{caption}: \n\n\n\n\n") + text
                   for caption, text, _ in demo_stages())


# The example dump of a tiny zone with one 16-byte block, written out.
P = TINY_AT + 64
EXAMPLE = "\n".join([
    SEPARATOR, "new tiny zone:", "size: 12288", SEPARATOR,
    SEPARATOR, "new allocated header:", "size: 16", SEPARATOR,
    f"{P:#x}: 00 01 02 03 04 05 06 07 08 09 00 00 00 00 00 00 ",
    SEPARATOR, "new free header:", "size: 12176", SEPARATOR]) + "\n"


def shape(dump):
    return [(zone.kind, zone.size, [(block.state, block.size) for block in zone.blocks])
            for zone in dump.zones]


class Parsing(unittest.TestCase):
    def test_example(self):
        tiny = Zone("tiny", TINY_AT, 12288)
        tiny.header(32, 16, 1), tiny.header(80, 12176, 0), tiny.write(64, bytes(range(10)))
        self.assertEqual(print_dump([tiny]), EXAMPLE)       # the fixtures' printer is faithful
        [dump] = parse_dumps(EXAMPLE)
        self.assertEqual(shape(dump), [("tiny", 12288, [("allocated", 16), ("free", 12176)])])
        zone = dump.zones[0]
        self.assertEqual(zone.address, TINY_AT)
        self.assertEqual([block.payload for block in zone.blocks], [P, P + 48])
        self.assertEqual(zone.blocks[0].data, bytes(range(10)) + bytes(6))
        self.assertIsNone(zone.blocks[1].data)
        self.assertFalse(dump.dump_free)
        self.assertEqual([block.line for block in zone.blocks], [6, 11])

    def test_unreadable_bytes_end_the_data(self):
        """A page that the program made unreadable prints as ?? cells: the
        block's data is what came before them, marked truncated, and the
        map draws it as any other block."""
        text = EXAMPLE.replace("04 05 06 07 08 09 00 00 00 00 00 00 ", "?? " * 12)
        [dump] = parse_dumps(text)
        block = dump.zones[0].blocks[0]
        self.assertEqual(block.data, bytes(range(4)))
        self.assertTrue(block.truncated)
        self.assertFalse(dump.zones[0].blocks[1].truncated)
        ET.fromstring(render_svg([dump]))
        for bad in ("0? ", "?0 ", "?? ?"):
            with self.subTest(bad=bad), self.assertRaises(DumpError):
                parse_dumps(EXAMPLE.replace("04 ", bad, 1))

    def test_dump_free_shows_stale_headers(self):
        stages = demo_stages()
        [after_free] = parse_dumps(stages[1][2])
        self.assertTrue(after_free.dump_free)
        self.assertEqual(shape(after_free), [("tiny", 12288, [("free", 12224)]),
                                             ("small", 413696, [("free", 413632)])])
        tiny, small = (zone.blocks[0] for zone in after_free.zones)
        self.assertEqual(len(tiny.data), 12224)
        stale = lambda block: [(s.address, s.size, s.allocated) for s in block.stale]  # noqa: E731
        self.assertEqual(stale(tiny), [(TINY_AT + 80, 12176, 0)])
        self.assertEqual(stale(small), [(SMALL_AT + 176, 208, 0), (SMALL_AT + 416, 413248, 0)])
        # Stage 4: b's surplus merged with c's old block; a's old tiny block
        # was overwritten, so only the header of the rest behind it is intact.
        [after_realloc] = parse_dumps(stages[3][2])
        tiny, small = after_realloc.zones
        self.assertEqual(stale(tiny.blocks[0]), [(TINY_AT + 96, 12160, 0)])
        self.assertEqual(stale(small.blocks[1]), [(SMALL_AT + 1072, 2000, 0)])
        self.assertEqual(stale(small.blocks[4]), [])

    def test_stale_header_needs_a_plausible_size_and_state(self):
        zone = Zone("small", SMALL_AT, 413696)
        for offset, size, allocated in ((1000, 64, 1), (2000, 413632, 0), (3000, 64, 2)):
            zone.header(offset, size, allocated)      # payload bytes that hold the zone's address
        zone.header(32, 413632, 0)
        [dump] = parse_dumps(print_dump([zone], True))
        self.assertEqual([(s.address, s.size, s.allocated) for s in dump.zones[0].blocks[0].stale],
                         [(SMALL_AT + 1000, 64, 1)])

    def test_empty_dump(self):
        [dump] = parse_dumps("")
        self.assertEqual(dump.zones, [])

    def test_demo_output(self):
        dumps = parse_captioned(demo_output())
        self.assertEqual([dump.title for dump in dumps],
                         ["after first alloc", "after free", "after allocating again",
                          "after realloc", "(no caption)"])
        self.assertEqual(shape(dumps[0]), [
            ("tiny", 12288, [("allocated", 16), ("free", 12176)]),
            ("small", 413696, [("allocated", 112), ("allocated", 208), ("free", 413248)])])
        self.assertEqual(shape(dumps[1]), shape(dumps[4]))
        self.assertEqual(shape(dumps[3])[1][2], [("allocated", 400), ("free", 2608), ("allocated", 432),
                                                 ("allocated", 2016), ("free", 408048)])
        b_before, b_after = dumps[2].zones[1].blocks[0], dumps[3].zones[1].blocks[0]
        self.assertEqual(b_before.payload, b_after.payload)
        self.assertEqual(dumps[3].zones[1].blocks[2].data[:20], bytes(range(20)))

    def test_malformed_input(self):
        lines = EXAMPLE.split("\n")

        def edit(number, text):
            return "\n".join(lines[:number - 1] + ([] if text is None else [text]) + lines[number:])

        row = lines[8]
        cases = [  # (what, text, line of the error, words in the message)
            ("truncated row", edit(9, row[:30]), 9, "malformed hex row"),
            ("truncated at the end", "\n".join(lines[:11]), 12, "end of input"),
            ("separator of 31 hyphens", edit(4, "-" * 31), 4, "31 hyphens"),
            ("hex row before any header", row + "\n" + EXAMPLE, 1, "hex row outside a block"),
            ("hex row before the zone's first header", edit(5, row), 5, "hex row outside a block"),
            ("unknown zone class", edit(2, "new huge zone:"), 2, "zone caption"),
            ("size beyond 32 bits", edit(7, "size: 4294967296"), 7, "32 bits"),
            ("allocated block without rows", edit(9, None), 9, "no hex rows"),
            ("unaligned row address", edit(9, row.replace(f"{P:#x}", f"{P + 8:#x}")), 9, "multiple of 16"),
            ("blank cell between bytes", edit(9, row.replace("05 ", "   ")), 9, "cell 5 should be a byte"),
            ("row past the block's end", edit(9, row + "\n" + row.replace(f"{P:#x}", f"{P + 16:#x}")),
             10, "past the end"),
            ("rows short of the block", edit(7, "size: 32"), 10, "rows end after 16 of the 32 bytes"),
            ("free blocks with and without rows", edit(6, "new free header:"), 14, "every free block or none"),
            ("blocks short of the zone", edit(12, "size: 12160"), 14, "cover 12272"),
            ("captioned output without --demo", demo_output(), 1, "--demo"),
        ]
        for what, text, number, words in cases:
            with self.subTest(what):
                with self.assertRaises(DumpError) as caught:
                    parse_dumps(text)
                self.assertEqual(caught.exception.line_number, number, str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_error_lines_count_from_the_whole_input(self):
        text = demo_output()
        lines = text.split("\n")
        number = lines.index("new allocated header:", lines.index("after allocating again: ")) + 2
        lines[number - 1] = "0x10: zz"
        with self.assertRaises(DumpError) as caught:
            parse_captioned("\n".join(lines))
        self.assertEqual(caught.exception.line_number, number)


def tree(svg_text):
    return ET.fromstring(svg_text)


def piece_widths(element):
    return sum(float(rect.get("width")) for rect in element.iter(SVG + "rect"))


def wide_dump():
    """Many small blocks, so the tiny zone's strip wraps, and a large zone."""
    tiny = Zone("tiny", TINY_AT, 12288)
    for index in range(200):
        tiny.header(32 + 48 * index, 16, 1)
    tiny.header(32 + 48 * 200, 12288 - 64 - 48 * 200, 0)
    return print_dump([tiny, Zone("large", LARGE_AT, 8192), Zone("large", LARGE_AT + 0x4000, 12288)])


class Drawing(unittest.TestCase):
    def check_zone(self, zone_element, zone):
        blocks = zone_element.findall(SVG + "g")
        header, blocks = blocks[0], blocks[1:]
        self.assertEqual(header.get("class"), "zone-header")
        self.assertEqual([(b.get("data-state"), int(b.get("data-size"))) for b in blocks],
                         [(block.state, block.size) for block in zone.blocks])
        widths = [piece_widths(header)] + [sum(float(r.get("width")) for r in b.findall(SVG + "rect"))
                                           for b in blocks]
        spans = [32] + [block.span for block in zone.blocks]
        rows = {r.get("y") for r in zone_element.iter(SVG + "rect")}
        self.assertAlmostEqual(sum(widths), len(rows) * STRIP, delta=0.05 * len(widths))
        scaled = [(width, span) for width, span in zip(widths, spans) if width > MIN_SEGMENT + 0.01]
        self.assertTrue(scaled)
        scale = sum(width for width, _ in scaled) / sum(span for _, span in scaled)
        for width, span in zip(widths, spans):
            self.assertGreaterEqual(width, MIN_SEGMENT - 0.01)
            if width > MIN_SEGMENT + 0.01:
                self.assertAlmostEqual(width, span * scale, delta=0.005 * width + 0.02)
            else:
                self.assertLessEqual(span * scale, MIN_SEGMENT + 0.01)

    def test_demo_maps(self):
        dumps = parse_captioned(demo_output())
        root = tree(render_svg(dumps))
        drawn = root.findall(SVG + "g")
        self.assertEqual(len(drawn), 5)
        for dump, element in zip(dumps, drawn):
            zones = [z for z in element.iter(SVG + "g") if z.get("class") == "zone"]
            self.assertEqual(len(zones), len(dump.zones))
            for zone_element, zone in zip(zones, dump.zones):
                self.check_zone(zone_element, zone)
        caption = [t.text for t in drawn[3].iter(SVG + "text") if t.get("class") == "caption-line"]
        self.assertEqual(caption[1:4], [
            "tiny: 1 block (0 allocated, 1 free), 0 bytes allocated, 12224 bytes free",
            "small: 5 blocks (3 allocated, 2 free), 2848 bytes allocated, 410656 bytes free",
            "large: 0 blocks (0 allocated, 0 free), 0 bytes allocated, 0 bytes free"])
        self.assertTrue(caption[0].startswith("2 zones (1 tiny, 1 small, 0 large)"))

    def test_wrapped_strip_and_large_zone(self):
        [dump] = parse_dumps(wide_dump())
        self.assertEqual(shape(dump)[1:], [("large", 8192, [("allocated", 8128)]),
                                           ("large", 12288, [("allocated", 12224)])])
        zones = [z for z in tree(render_svg([dump])).iter(SVG + "g") if z.get("class") == "zone"]
        self.assertGreater(len({r.get("y") for r in zones[0].iter(SVG + "rect")}), 1)
        for zone_element, zone in zip(zones, dump.zones):
            self.check_zone(zone_element, zone)

    def test_stale_headers_drawn(self):
        [dump] = parse_dumps(demo_stages()[1][2])
        stale = [g for g in tree(render_svg([dump])).iter(SVG + "g") if g.get("class") == "stale"]
        self.assertEqual(len(stale), 3)
        self.assertIn(f"stale header at {SMALL_AT + 416:#x}", stale[2].find(SVG + "title").text)

    def test_empty_map(self):
        root = tree(render_svg(parse_dumps("")))
        texts = [t.text for t in root.iter(SVG + "text")]
        self.assertIn("no zones: the heap is empty", texts)
        self.assertTrue(any(text.startswith("0 zones (0 tiny, 0 small, 0 large)") for text in texts))


def legend(svg_text):
    return [t.text for g in tree(svg_text).iter(SVG + "g") if g.get("class") == "legend"
            for t in g.iter(SVG + "text")]


class DrawingMarks(unittest.TestCase):
    def test_legend_lists_only_marks_that_occur(self):
        cases = [  # (what, dump text, legend)
            ("allocated blocks only", print_dump([Zone("large", LARGE_AT, 8192)]), ["allocated block", "zone header"]),
            ("stale headers", demo_stages()[1][2], ["free block", "zone header", "stale header"]),
            ("no stale headers", demo_stages()[0][1], ["allocated block", "free block", "zone header"]),
            ("empty heap", "", []),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(legend(render_svg(parse_dumps(text))), expected)

    def test_zone_without_address_is_not_unknown(self):
        [dump] = parse_dumps(demo_stages()[1][1])       # all free, free blocks not dumped
        self.assertIsNone(dump.zones[0].address)
        texts = [t.text for t in tree(render_svg([dump])).iter(SVG + "text")]
        self.assertFalse([text for text in texts if "unknown" in text])
        self.assertIn("tiny zone, 12288 bytes, address not in the dump (none of its blocks printed bytes)", texts)
        [dump] = parse_dumps(demo_stages()[1][2])       # the same heap with free blocks dumped
        self.assertEqual([zone.address for zone in dump.zones], [TINY_AT, SMALL_AT])


def series_zones():
    """Two dumps of one heap: a tiny zone where b is freed and d allocated
    between them, and a large zone that is unmapped."""
    tiny = Zone("tiny", TINY_AT, 12288)
    tiny.header(32, 16, 1), tiny.header(80, 32, 1), tiny.header(144, 12112, 0)
    tiny.write(64, b"first block"), tiny.write(112, b"second")
    first = [tiny, Zone("large", LARGE_AT, 8192)]
    snapshot = Zone("tiny", TINY_AT, 12288)
    snapshot.memory[:] = tiny.memory
    later = Zone("tiny", TINY_AT, 12288)
    later.memory[:] = tiny.memory
    later.header(80, 32, 0), later.header(80, 12176, 0)        # b freed and merged
    later.header(80, 48, 1), later.header(160, 12096, 0)        # d allocated in its place
    return [snapshot, first[1]], [later]


SITES = {TINY_AT + 64: (0x55d0c0a01234, 0x55d0c0a0abcd), TINY_AT + 112: (0x55d0c0a02000,)}
SYMBOLS = {0x55d0c0a01234: "make_nodes+0x14 (/tmp/prog)", 0x55d0c0a02000: "make_strings+0x8 (/tmp/prog)"}


class Reading(unittest.TestCase):
    """Whole inputs: series, machine-readable dumps, program output."""

    def test_back_to_back_dumps_of_large_zones_alone(self):
        # Two dumps of one heap of two large zones, one after the other: the
        # class order cannot split them, a zone listed again does.
        zones = [Zone("large", LARGE_AT, 8192), Zone("large", LARGE_AT + 0x10000, 8192)]
        dumps = parse_dumps(print_dump(zones) + print_dump(zones))
        self.assertEqual([[zone.address for zone in dump.zones] for dump in dumps],
                         [[LARGE_AT, LARGE_AT + 0x10000]] * 2)

    def read(self, text):
        from heapmap_lib.reader import read_input
        return read_input(text)

    def test_series_of_text_dumps_with_program_output(self):
        first, later = series_zones()
        text = ("program starting\n\n" + boundary(1, calls=10, time="1766380000.5", pid=42, extra="x") + "\n"
                + print_dump(first) + "step 2: freed b\n" + boundary(2, pid=42, calls=12) + "\n"
                + print_dump(later) + boundary(3, calls=20) + "\n" + "done\n")
        result = self.read(text)
        self.assertEqual((result.skipped, result.first_skipped), (4, 1))
        self.assertEqual([dump.meta for dump in result.dumps], [
            {"seq": 1, "calls": 10, "time": 1766380000.5, "pid": 42, "extra": "x"},
            {"seq": 2, "pid": 42, "calls": 12}, {"seq": 3, "calls": 20}])
        self.assertEqual([shape(dump) for dump in result.dumps], [
            [("tiny", 12288, [("allocated", 16), ("allocated", 32), ("free", 12112)]),
             ("large", 8192, [("allocated", 8128)])],
            [("tiny", 12288, [("allocated", 16), ("allocated", 48), ("free", 12096)])],
            []])                                                 # an empty heap prints nothing
        # Error lines keep their numbers in the whole input, skipped lines counted.
        broken = text.replace("size: 8128", "size: 81x")
        with self.assertRaises(DumpError) as caught:
            self.read(broken)
        self.assertEqual(caught.exception.line_number, text.split("\n").index("size: 8128") + 1)

    def test_json_lines(self):
        first, later = series_zones()
        text = (json_dump(first, sites=SITES, symbols=SYMBOLS, seq=1, calls=5, pid=7, time=1.5) + "\n"
                + "some output\n" + json_dump(later, contents=False, seq=2) + "\n")
        result = self.read(text)
        self.assertEqual(result.skipped, 1)
        one, two = result.dumps
        self.assertEqual(one.meta, {"seq": 1, "calls": 5, "pid": 7, "time": 1.5})
        self.assertEqual(shape(one), shape(parse_dumps(print_dump(first))[0]))
        tiny = one.zones[0]
        self.assertEqual(tiny.address, TINY_AT)
        self.assertEqual([block.payload for block in tiny.blocks], [TINY_AT + 64, TINY_AT + 112, TINY_AT + 176])
        self.assertEqual([block.site for block in tiny.blocks], [SITES[TINY_AT + 64], SITES[TINY_AT + 112], None])
        self.assertEqual(tiny.blocks[0].data[:11], b"first block")
        self.assertEqual(one.symbols[0x55d0c0a01234], "make_nodes+0x14 (/tmp/prog)")
        self.assertEqual(two.zones[0].blocks[1].data, None)
        self.assertEqual(two.zones[0].address, TINY_AT)      # from the zone's own address
        truncated = self.read(json_dump(first, limit=8)).dumps[0].zones[0].blocks
        self.assertEqual([(len(b.data), b.truncated) for b in truncated], [(8, True), (8, True), (8, True)])

    def test_json_zone_address_from_its_first_block(self):
        first, _ = series_zones()
        record = json.loads(json_dump(first))
        del record["zones"][0]["address"]
        self.assertEqual(self.read(json.dumps(record)).dumps[0].zones[0].address, TINY_AT)

    def test_malformed_json(self):
        first, _ = series_zones()

        def edited(change):
            record = json.loads(json_dump(first))
            change(record)
            return json.dumps(record)

        def block(record, name, value):
            record["zones"][0]["blocks"][1][name] = value

        cases = [  # (what, line, words in the message)
            ("cut short", json_dump(first)[:-5], "broken zu-heap JSON"),
            ("other version", edited(lambda r: r.update(version=2)), "version 2"),
            ("unknown class", edited(lambda r: r["zones"][0].update({"class": "huge"})), "zones[0]: class 'huge'"),
            ("gap between blocks", edited(lambda r: block(r, "address", f"{TINY_AT + 128:#x}")),
             "zones[0].blocks[1]: address 0x7f3c2a1f4080 should be 0x7f3c2a1f4070"),
            ("blocks short of the zone", edited(lambda r: r["zones"][0].update(size=16384)), "cover 12288"),
            ("bad state", edited(lambda r: block(r, "state", "used")), "state 'used'"),
            ("bytes beyond the block", edited(lambda r: block(r, "bytes", "00" * 40)), "40 bytes given"),
            ("bytes short, not marked", edited(lambda r: block(r, "bytes", "00")), "not marked"),
            ("site not an address", edited(lambda r: block(r, "site", ["main"])), "site frame 'main'"),
            ("size of the wrong type", edited(lambda r: block(r, "size", "32")), "\"size\" has the wrong type"),
            ("large zone of two blocks", edited(lambda r: r["zones"][1]["blocks"].append({})), "blocks[1]"),
            ("small zone before tiny", edited(lambda r: r["zones"].reverse()), "a tiny zone follows a large"),
        ]
        for what, line, words in cases:
            with self.subTest(what):
                with self.assertRaises(DumpError) as caught:
                    self.read("output\n" + line + "\n")
                self.assertEqual(caught.exception.line_number, 2)
                self.assertIn(words, str(caught.exception))
                self.assertLess(len(str(caught.exception)), 400)   # quotes only the start of the line


class Figures(unittest.TestCase):
    def test_summary(self):
        from heapmap_lib.summary import summarize
        [dump] = parse_dumps(demo_stages()[3][1])       # after realloc: small holds free 2608 and 408048
        figures = summarize(dump)
        small = figures["classes"]["small"]
        self.assertEqual({k: small[k] for k in ("zones", "blocks", "allocated", "free", "live_bytes",
                                                "free_bytes", "mapped_bytes", "largest_free")},
                         {"zones": 1, "blocks": 5, "allocated": 3, "free": 2, "live_bytes": 2848,
                          "free_bytes": 410656, "mapped_bytes": 413696, "largest_free": 408048})
        self.assertAlmostEqual(small["fragmentation"], 2608 / 410656)
        self.assertEqual(figures["classes"]["tiny"]["fragmentation"], 0.0)
        self.assertEqual(figures["total"]["mapped_bytes"], 12288 + 413696)
        self.assertEqual(figures["total"]["header_bytes"], 32 * (2 + 6))

    def test_changes(self):
        from heapmap_lib.changes import changes
        first, later = (parse_dumps(print_dump(zones))[0] for zones in series_zones())
        delta = changes(first, later)
        self.assertEqual(delta.appeared, {(0, 1)})                    # d, 48 bytes where b was
        self.assertEqual(sorted((zone.kind, block.payload, block.size) for zone, block in delta.disappeared),
                         [("large", LARGE_AT + 64, 8128), ("tiny", TINY_AT + 112, 32)])
        self.assertEqual(changes(first, first).appeared, set())


class Page(unittest.TestCase):
    def page(self, dumps):
        from heapmap_lib.explorer import render_explorer
        text = render_explorer(dumps, "test </script> <!--<script> page")
        match = re.search(r'<script type="application/json" id="heapmap-data">(.*?)</script>', text, re.S)
        # No '<' at all in the data: '<!--<script' would keep the end tag
        # from ending the element, so the page's script would never run.
        self.assertNotIn("<", match.group(1))
        return text, json.loads(match.group(1))

    def test_self_contained_page_with_the_dumps(self):
        from heapmap_lib.reader import read_input
        first, later = series_zones()
        dumps = read_input(json_dump(first, sites=SITES, symbols=SYMBOLS, seq=1) + "\n"
                           + json_dump(later, seq=2) + "\n").dumps
        text, data = self.page(dumps)
        self.assertNotRegex(text, r"(?i)(src|href)\s*=|https?:|@import|url\(")
        self.assertEqual(text.count("<script"), 2)               # the data and the inline script
        self.assertEqual(data["title"], "test </script> <!--<script> page")
        one, two = data["dumps"]
        self.assertEqual(one["zones"][0]["a"], hex(TINY_AT))
        self.assertEqual(one["zones"][0]["b"], [[16, 1, 0, 0], [32, 1, 1, 0], [12112, 0, -1, 0]])
        self.assertEqual(data["sites"], [[hex(f) for f in SITES[TINY_AT + 64]], [hex(0x55d0c0a02000)]])
        self.assertEqual(data["symbols"][hex(0x55d0c0a02000)], "make_strings+0x8 (/tmp/prog)")
        self.assertEqual(bytes.fromhex(one["zones"][0]["x"]["0"])[:11], b"first block")
        self.assertEqual(two["zones"][0]["b"][1][3], 1)            # d is marked as new
        self.assertEqual(two["changes"], {"appeared": 1, "appeared_bytes": 48,
                                          "disappeared": 2, "disappeared_bytes": 8160})
        self.assertEqual(sorted(gone[0] for gone in two["gone"]), [hex(LARGE_AT + 64), hex(TINY_AT + 112)])
        self.assertTrue(one["sites"])
        self.assertFalse(two["sites"])

    def test_changes_only_within_one_process(self):
        from heapmap_lib.reader import read_input
        first, later = series_zones()
        for pids, compared in (((7, 7), True), ((7, 8), False), ((None, None), True)):
            with self.subTest(pids=pids):
                fields = [{} if pid is None else {"pid": pid} for pid in pids]
                dumps = read_input(boundary(1, **fields[0]) + "\n" + print_dump(first)
                                   + boundary(2, **fields[1]) + "\n" + print_dump(later)).dumps
                _, data = self.page(dumps)
                self.assertEqual("changes" in data["dumps"][1], compared)


class CommandLine(unittest.TestCase):
    def run_tool(self, *arguments, text=""):
        return subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), *arguments],
                              input=text.encode(), capture_output=True)

    def test_outputs(self):
        first, later = series_zones()
        series = boundary(1) + "\n" + print_dump(first) + "hello from the program\n" + boundary(2) + "\n" + print_dump(later)
        with tempfile.TemporaryDirectory() as directory:
            page, picture = os.path.join(directory, "heap.html"), os.path.join(directory, "heap.svg")
            done = self.run_tool("-o", page, text=series)
            self.assertEqual(done.returncode, 0, done.stderr)
            number = series.split("\n").index("hello from the program") + 1
            self.assertEqual(done.stderr.decode().splitlines(), [
                f"heapmap: standard input: skipped 1 line of program output, the first at line {number}"])
            with open(page, encoding="utf-8") as source:
                self.assertIn('id="heapmap-data"', source.read())
            done = self.run_tool("--demo", "-o", picture, text=demo_output())
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            with open(picture, encoding="utf-8") as source:
                self.assertEqual(len(tree(source.read()).findall(SVG + "g")), 5)
        done = self.run_tool(text=demo_output())
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"use --demo", done.stderr)
        self.assertEqual(self.run_tool("--html", text=EXAMPLE).stdout[:15], b"<!DOCTYPE html>")

    def test_names_and_captions_that_are_not_utf8(self):
        # Such bytes are read as they come and written as replacement
        # characters: the map is drawn, with no traceback.
        with tempfile.TemporaryDirectory() as directory:
            name = os.path.join(directory.encode(), b"heap\xff.txt")
            with open(name, "w", encoding="ascii") as out:
                out.write(EXAMPLE)
            for output in ("heap.svg", "heap.html", None):
                with self.subTest(output=output):
                    target = [] if output is None else ["-o", os.path.join(directory, output)]
                    done = subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), name, *target],
                                          capture_output=True)
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
            # A control character in a name is no character of XML: the SVG
            # stays well-formed.
            control = os.path.join(directory, "heap\x01.txt")
            with open(control, "w", encoding="ascii") as out:
                out.write(EXAMPLE)
            done = subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), control], capture_output=True)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            self.assertIn("heap\ufffd.txt", ET.fromstring(done.stdout).find(SVG + "title").text)
            demo = demo_output().encode().replace(b"after free", b"after \xff free", 1)
            self.assertIn(b"\xff", demo)
            done = subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), "--demo", "-o",
                                   os.path.join(directory, "demo.svg")], input=demo, capture_output=True)
            self.assertEqual((done.returncode, done.stderr), (0, b""))

    def test_errors(self):
        with tempfile.TemporaryDirectory() as directory:
            cases = [  # (what, arguments, input, exit status, the one error line)
                ("unwritable output", ["-o", os.path.join(directory, "no", "such", "dir.svg")], EXAMPLE, 2,
                 f"heapmap: cannot write {os.path.join(directory, 'no', 'such', 'dir.svg')}: No such file or directory"),
                ("output is a directory", ["-o", directory + "/maps.html"], EXAMPLE, 2,
                 f"heapmap: cannot write {directory}/maps.html: Is a directory"),
                ("other extension", ["-o", "heap.png"], EXAMPLE, 2,
                 "heapmap: heap.png: the output name must end in .svg or .html"),
                ("no extension", ["-o", "heap"], EXAMPLE, 2,
                 "heapmap: heap: the output name must end in .svg or .html"),
                ("--html to an svg", ["--html", "-o", "heap.svg"], EXAMPLE, 2,
                 "heapmap: heap.svg: --html writes a page, not an .svg file"),
                ("bad dump", [], EXAMPLE.replace("size: 16", "size: 1x"), 1,
                 "heapmap: standard input: line 7: expected 'size: N': 'size: 1x'"),
                ("missing input", [os.path.join(directory, "absent.txt")], "", 1,
                 f"heapmap: {os.path.join(directory, 'absent.txt')}: No such file or directory"),
                ("a size of 5000 digits", [], EXAMPLE.replace("size: 16", "size: " + "9" * 5000), 1,
                 "heapmap: standard input: line 7: size does not fit in 32 bits: 'size: " + "9" * 94 + "...'"),
                ("JSON nested past the interpreter's depth", [],
                 '{"format":"zu-heap","x":' + "[" * 100000 + "]" * 100000 + "}\n", 1,
                 "heapmap: standard input: line 1: broken zu-heap JSON: nested too deep: '{\"format\":\"zu-heap\","
                 "\"x\":" + "[" * 76 + "...'"),
                ("program output and no dump", [], "hello\nworld\n", 1,
                 "heapmap: standard input: line 1: no heap dump in the input, only other output: 'hello'"),
                ("a time that is no date", [], "=== zu_malloc dump seq=1 time=nan ===\n" + EXAMPLE, 1,
                 "heapmap: standard input: line 1: the time must be a number of seconds since 1970: "
                 "'=== zu_malloc dump seq=1 time=nan ==='"),
                ("a JSON time that is no date", [], '{"format":"zu-heap","version":1,"time":1e300,"zones":[]}\n', 1,
                 "heapmap: standard input: line 1: the time must be a number of seconds since 1970: "
                 "'{\"format\":\"zu-heap\",\"version\":1,\"time\":1e300,\"zones\":[]}'"),
            ]
            os.mkdir(directory + "/maps.html")
            for what, arguments, text, status, line in cases:
                with self.subTest(what):
                    done = self.run_tool(*arguments, text=text)
                    self.assertEqual(done.returncode, status)
                    self.assertEqual(done.stderr.decode().splitlines(), [line])
                    self.assertEqual(done.stdout, b"")

    def test_streams_and_line_ends(self):
        """A closed standard input, a full standard output, and a file whose
        program output holds carriage returns: one line each, and the line
        numbers of the file as an editor counts them."""
        heapmap = [sys.executable, os.path.join(TOOLS, "heapmap")]
        closed = subprocess.run(heapmap + ["-o", os.devnull + ".svg"], stdin=subprocess.DEVNULL,
                                capture_output=True, preexec_fn=lambda: os.close(0))
        self.assertEqual((closed.returncode, closed.stderr.decode()), (1, "heapmap: standard input: it is closed\n"))
        with open("/dev/full", "wb") as full:
            done = subprocess.run(heapmap, input=EXAMPLE.encode(), stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (2, "heapmap: cannot write standard output: No space left on device\n"))
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "cr.txt")
            bad = EXAMPLE.replace("size: 16", "size: 1x")
            with open(path, "w", newline="") as target:
                target.write("progress 50%\rprogress 100%\r\n" + bad)
            done = self.run_tool(path)
            self.assertEqual(done.returncode, 1)
            self.assertIn(f"heapmap: {path}: line 8: expected 'size: N'", done.stderr.decode())

    def test_version(self):
        done = self.run_tool("--version")
        self.assertEqual(done.returncode, 0)
        expected = os.environ.get("HEAPMAP_PROJECT_VERSION")    # set by the build
        self.assertRegex(done.stdout.decode(), r"^heapmap \d+\.\d+\.\d+\n$")
        if expected:
            self.assertEqual(done.stdout.decode(), f"heapmap {expected}\n")


if __name__ == "__main__":
    unittest.main()
