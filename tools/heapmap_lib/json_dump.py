"""Reads one machine-readable dump (a JSON object of format "zu-heap") into
the same zones and blocks as the text dump.

A block's address is its payload's; the header lies 32 bytes before it. The
reader checks what the text reader checks: the blocks of a zone follow one
another header to header and tile it exactly, so a drawing made from a
damaged dump cannot be silently wrong.
"""

from .dump import CLASSES, HEADER_SIZE, Block, Dump, DumpError, Zone, find_stale_headers, valid_time

FORMAT = "zu-heap"
VERSION = 1
META = ("seq", "calls", "time", "pid")


class _Reader:
    def __init__(self, line_number, line):
        self.line_number = line_number
        self.line = line

    def fail(self, where, message):
        raise DumpError(self.line_number, self.line, f"{where}: {message}" if where else message)

    def field(self, record, name, kinds, where, required=True):
        if name not in record:
            if required:
                self.fail(where, f"has no \"{name}\"")
            return None
        value = record[name]
        # JSON true/false are Python bools, which are ints too.
        if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
            self.fail(where, f"\"{name}\" has the wrong type ({type(value).__name__})")
        return value

    def address(self, text, where, name="address"):
        if not isinstance(text, str) or not text.startswith("0x"):
            self.fail(where, f"{name} {text!r} is not a hex address")
        try:
            return int(text, 16)
        except ValueError:
            self.fail(where, f"{name} {text!r} is not a hex address")

    def size(self, record, where):
        value = self.field(record, "size", (int,), where)
        if value < 0:
            self.fail(where, f"size {value} is negative")
        return value

    def dump(self, record):
        version = record.get("version")
        if version != VERSION:
            self.fail("", f"version {version!r} of the {FORMAT} format is not supported "
                      f"(this heapmap reads version {VERSION})")
        dump = Dump()
        for name in META:
            value = record.get(name)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                if name == "time" and not valid_time(value):
                    self.fail("", "the time must be a number of seconds since 1970")
                dump.meta[name] = value
        for key, name in (self.field(record, "symbols", (dict,), "", False) or {}).items():
            dump.symbols[self.address(key, "symbols", "key")] = str(name)
        zones = self.field(record, "zones", (list,), "")
        for index, zone in enumerate(zones):
            dump.zones.append(self.zone(zone, f"zones[{index}]"))
        previous = None
        for zone in dump.zones:
            if previous is not None and CLASSES.index(zone.kind) < CLASSES.index(previous):
                self.fail("", f"a {zone.kind} zone follows a {previous} zone: zones come "
                          "tiny, small, then large")
            previous = zone.kind
        return dump

    def zone(self, record, where):
        if not isinstance(record, dict):
            self.fail(where, "is not an object")
        kind = self.field(record, "class", (str,), where)
        if kind not in CLASSES:
            self.fail(where, f"class {kind!r} is not tiny, small or large")
        zone = Zone(kind, self.size(record, where), self.line_number)
        if "address" in record:
            zone.address = self.address(record["address"], where)
        blocks = self.field(record, "blocks", (list,), where)
        expected = None if zone.address is None else zone.address + 2 * HEADER_SIZE
        for index, item in enumerate(blocks):
            block = self.block(item, f"{where}.blocks[{index}]")
            if expected is None:      # no zone address: the first block gives it
                zone.address = block.payload - 2 * HEADER_SIZE
            elif block.payload != expected:
                self.fail(f"{where}.blocks[{index}]", f"address {block.payload:#x} should be "
                          f"{expected:#x}, {'after the zone header' if index == 0 else 'right after the block before it'}")
            expected = block.payload + block.span
            zone.blocks.append(block)
        covered = HEADER_SIZE + sum(block.span for block in zone.blocks)
        if covered != zone.size:
            self.fail(where, f"the zone holds {zone.size} bytes, but its header and blocks cover {covered}")
        if kind == "large" and (len(zone.blocks) != 1 or not zone.blocks[0].allocated):
            self.fail(where, "a large zone must hold one allocated block")
        for block in zone.blocks:
            if not block.allocated and block.data is not None and not block.truncated:
                block.stale = find_stale_headers(block.data, block.payload, zone.address)
        return zone

    def block(self, record, where):
        if not isinstance(record, dict):
            self.fail(where, "is not an object")
        state = self.field(record, "state", (str,), where)
        if state not in ("allocated", "free"):
            self.fail(where, f"state {state!r} is not allocated or free")
        block = Block(state == "allocated", self.size(record, where), self.line_number)
        block.payload = self.address(self.field(record, "address", (str,), where), where)
        text = self.field(record, "bytes", (str,), where, False)
        if text is not None:
            try:
                block.data = bytes.fromhex(text)
            except ValueError:
                self.fail(where, "bytes are not hex digits")
            block.truncated = bool(record.get("bytes_truncated"))
            if len(block.data) > block.size or (len(block.data) < block.size and not block.truncated):
                self.fail(where, f"{len(block.data)} bytes given for a block of {block.size}"
                          f"{'' if block.truncated else ' (and not marked bytes_truncated)'}")
        site = self.field(record, "site", (list,), where, False)
        if site is not None:
            block.site = tuple(self.address(frame, where, "site frame") for frame in site)
        return block


def read_json_dump(record, line_number, line):
    """The dump of one decoded JSON object; line is its text, for errors."""
    return _Reader(line_number, line).dump(record)
