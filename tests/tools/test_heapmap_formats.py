#!/usr/bin/env python3
"""heapmap's parser on the allocator's own dump files: the text and the
JSON of one heap read as the same zones and blocks, and stamp lines split
a file of several dumps. The probe program is the first argument."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from heapmap_lib.dump import DumpError  # noqa: E402
from heapmap_lib.reader import read_input  # noqa: E402


def parse_dumps(text):
    return read_input(text).dumps

PROBE = None


def shape(dump):
    return [(zone.kind, zone.size, zone.address,
             [(block.allocated, block.size, block.payload) for block in zone.blocks])
            for zone in dump.zones]


class Formats(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.text = os.path.join(self.dir.name, "heap.txt")
        self.json = os.path.join(self.dir.name, "heap.json")
        subprocess.run([PROBE, "formats", self.text, self.json], check=True)

    def tearDown(self):
        self.dir.cleanup()

    def read(self, path):
        with open(path, encoding="utf-8") as file:
            return file.read()

    def test_text_and_json_of_one_heap_agree(self):
        [text] = parse_dumps(self.read(self.text))
        [json_dump] = parse_dumps(self.read(self.json))
        self.assertEqual(shape(text), shape(json_dump))
        self.assertEqual({zone.kind for zone in text.zones}, {"tiny", "small", "large"})
        self.assertEqual(json_dump.meta["seq"], 0)
        self.assertEqual(json_dump.meta["pid"] > 0, True)
        for text_zone, json_zone in zip(text.zones, json_dump.zones):
            for text_block, json_block in zip(text_zone.blocks, json_zone.blocks):
                # JSON carries at most the first 256 bytes of a block.
                if text_block.size <= 256:
                    self.assertEqual(text_block.data, json_block.data)
                    self.assertEqual(text_block.stale, json_block.stale)
                elif json_block.data is not None:
                    self.assertEqual(text_block.data[:len(json_block.data)], json_block.data)
                    self.assertLessEqual(len(json_block.data), 256)

    def test_stamp_lines_split_dumps_and_json_lines_are_dumps(self):
        one = self.read(self.text)
        stamp = "=== zu_malloc dump seq={} calls=12 time=1766380000.123456 pid=42 ===\n"
        dumps = parse_dumps(stamp.format(1) + one + stamp.format(2) + stamp.format(3) + one)
        self.assertEqual([dump.meta["seq"] for dump in dumps], [1, 2, 3])
        self.assertEqual(shape(dumps[0]), shape(dumps[2]))
        self.assertEqual(dumps[1].zones, [])
        line = self.read(self.json)
        self.assertEqual(len(parse_dumps(line + line)), 2)

    def test_broken_json_names_its_line(self):
        line = self.read(self.json)
        for broken, message in [
                (line.replace('"state":"free"', '"state":"gone"', 1), "is not allocated or free"),
                (line[:len(line) // 2], "broken zu-heap JSON"),
                (line.replace('"size":12288', '"size":12304', 1), "cover")]:
            with self.subTest(message):
                with self.assertRaises(DumpError) as caught:
                    parse_dumps(line + broken)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(caught.exception.line_number, 2)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
