#!/usr/bin/env python3
"""Tests of tools/heapmap: parsing zone dumps and drawing them.

The fixtures are dumps printed by a small model of the dump: zone memory
with headers written at the allocator's offsets, walked and hex-dumped the
way show_alloc_mem_ex prints it. The model is checked against the 13-line
example written out literally, and the demo's five stages are scripted
from the allocator's rules (requests rounded up to 16, 4096-byte pages).
"""

import functools
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOLS = os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, os.pardir, "tools")
sys.path.insert(0, TOOLS)

from heapmap_lib.captions import parse_captioned  # noqa: E402
from heapmap_lib.dump import DumpError, parse_dumps  # noqa: E402
from heapmap_lib.svg import MIN_SEGMENT, STRIP, render_html, render_svg  # noqa: E402

SEPARATOR = "-" * 32
SVG = "{http://www.w3.org/2000/svg}"
TINY_AT, SMALL_AT, LARGE_AT = 0x7f3c2a1f4000, 0x7f3c2a18e000, 0x7f3c2a17c000


class Zone:
    """A zone's bytes, with headers written where the allocator puts them."""

    def __init__(self, kind, address, size, first_block=True):
        self.kind, self.address = kind, address
        self.memory = bytearray(size)
        struct.pack_into("<IIQQQ", self.memory, 0, ("tiny", "small", "large").index(kind), 0, size, 0, 0)
        if first_block:
            self.header(32, size - 64, kind == "large")

    def header(self, offset, size, allocated):
        struct.pack_into("<QB", self.memory, offset, size, allocated)
        struct.pack_into("<Q", self.memory, offset + 16, self.address)

    def write(self, offset, data):
        self.memory[offset:offset + len(data)] = data


def pointer(address):
    return "(nil)" if address == 0 else f"{address:#x}"


def hexdump(start, data):
    end, row, lines = start + len(data), start & ~15, []
    while row < end:
        if start <= row and row + 16 <= end:
            cells = data[row - start:row - start + 16].hex(" ") + " "
        else:
            cells = "".join(f"{data[a - start]:02x} " if start <= a < end else "   "
                            for a in range(row, row + 16))
        lines.append(f"{pointer(row)}: {cells}")
        row += 16
    return lines


def print_dump(zones, dump_free=False):
    lines = []
    for zone in zones:
        lines += [SEPARATOR, f"new {zone.kind} zone:", f"size: {len(zone.memory)}", SEPARATOR]
        offset = 32
        while offset + 32 <= len(zone.memory):
            size, allocated = struct.unpack_from("<QB", zone.memory, offset)
            lines += [SEPARATOR, f"new {'allocated' if allocated & 1 else 'free'} header:",
                      f"size: {size & 0xffffffff}", SEPARATOR]
            if allocated & 1 or dump_free:
                payload = offset + 32
                lines += hexdump(zone.address + payload, zone.memory[payload:payload + size])
            offset += 32 + size
    return "".join(line + "\n" for line in lines)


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
        page = tree(render_html(dumps, "demo"))
        self.assertEqual(len(list(page.iter(SVG + "svg"))), 5)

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


class CommandLine(unittest.TestCase):
    def run_tool(self, *arguments, text):
        return subprocess.run([sys.executable, os.path.join(TOOLS, "heapmap"), *arguments],
                              input=text.encode(), capture_output=True)

    def test_demo_page_and_error(self):
        with tempfile.TemporaryDirectory() as directory:
            page = os.path.join(directory, "demo.html")
            done = self.run_tool("--demo", "-o", page, text=demo_output())
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(page, encoding="utf-8") as source:
                self.assertEqual(len(list(tree(source.read()).iter(SVG + "svg"))), 5)
        done = self.run_tool(text=EXAMPLE.replace("size: 16", "size: 1x"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"standard input: line 7: expected 'size: N'", done.stderr)


if __name__ == "__main__":
    unittest.main()
