"""Reads the allocator's zone dump text into zones and blocks.

The parser accepts exactly the lines that show_alloc_mem_ex prints and stops
at the first line that is not one of them, naming it and its number. Besides
the syntax it checks what any real dump satisfies, so that nothing drawn
from it can be silently wrong: the hex rows of a block hold exactly its
bytes at consecutive addresses, the blocks of a zone tile it exactly, and
the row addresses agree with the walk over the headers. A cell "??" is a
byte that the program had made unreadable (a guard page inside a block):
the block's data ends before the first one, marked truncated. Several dumps back
to back are told apart by the class order: a dump lists tiny, then small,
then large zones, so a zone of an earlier class starts the next dump; so
does a zone whose address the dump lists already.

The model (Dump, Zone, Block) is shared with the machine-readable reader,
which also fills in what the text dump cannot carry: allocation sites and
the dump's sequence number, time and process.
"""

import math
import re
from dataclasses import dataclass, field

SEPARATOR = "-" * 32
HEADER_SIZE = 32          # a zone header and a block header are both 32 bytes
ROW_WIDTH = 16
CLASSES = ("tiny", "small", "large")

_ZONE_CAPTION = re.compile(r"new (tiny|small|large) zone:")
_BLOCK_CAPTION = re.compile(r"new (allocated|free) header:")
_SIZE = re.compile(r"size: (0|[1-9][0-9]*)")
# An address as the pointer conversion prints it (no leading zeros, "(nil)"
# for zero), then sixteen cells of "xx " or three blanks.
_ROW = re.compile(r"(0x[1-9a-f][0-9a-f]*|\(nil\)): ((?:[0-9a-f]{2} |\?\? |   ){16})")
_ROW_START = re.compile(r"(0x[0-9a-f]*|\(nil\)):")
_SIZE_LIMIT = 1 << 32     # sizes are printed from their low 32 bits
_QUOTED = 100             # an error quotes at most this much of its line


# The latest time the page can show as a date (seconds since 1970).
TIME_LIMIT = 8.64e12


def valid_time(value):
    """A dump's time: seconds since 1970 that a date can show."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) \
        and 0 <= value <= TIME_LIMIT


class DumpError(Exception):
    """The first line that is not part of a well-formed dump."""

    def __init__(self, line_number, line, message):
        super().__init__(message)
        self.line_number = line_number
        self.line = line          # None at the end of the input
        self.message = message

    def __str__(self):
        if self.line is None:
            return f"line {self.line_number} (end of input): {self.message}"
        line = self.line if len(self.line) <= _QUOTED else self.line[:_QUOTED] + "..."
        return f"line {self.line_number}: {self.message}: {line!r}"


@dataclass
class StaleHeader:
    """A block header left inside a free block's bytes by a merge."""
    address: int              # the header's own address
    size: int
    allocated: int


@dataclass
class Block:
    allocated: bool
    size: int
    line: int                 # line number of its "new ... header:" caption
    payload: int = None       # payload address, when the zone's address is known
    data: bytes = None        # the payload bytes, when the dump printed rows
    stale: list = field(default_factory=list)
    truncated: bool = False   # data holds only the first bytes of the payload
    site: tuple = None        # return addresses of the allocating call, innermost first

    @property
    def state(self):
        return "allocated" if self.allocated else "free"

    @property
    def span(self):
        """Bytes the block takes in its zone, its header included."""
        return HEADER_SIZE + self.size


@dataclass
class Zone:
    kind: str                 # "tiny", "small" or "large"
    size: int
    line: int                 # line number of its "new ... zone:" caption
    address: int = None       # known when some block of the zone printed rows
    blocks: list = field(default_factory=list)


@dataclass
class Dump:
    zones: list = field(default_factory=list)
    title: str = ""
    # From a boundary line or a machine-readable dump: seq, calls, time, pid.
    meta: dict = field(default_factory=dict)
    symbols: dict = field(default_factory=dict)   # return address -> "name+0x1c (object)"

    @property
    def dump_free(self):
        return any(not block.allocated and block.data is not None
                   for zone in self.zones for block in zone.blocks)

    def totals(self, kind):
        """Zone count, allocated and free block counts and bytes of a class."""
        zones = [zone for zone in self.zones if zone.kind == kind]
        blocks = [block for zone in zones for block in zone.blocks]
        allocated = [block.size for block in blocks if block.allocated]
        free = [block.size for block in blocks if not block.allocated]
        return {"zones": len(zones), "blocks": len(blocks),
                "allocated": len(allocated), "allocated_bytes": sum(allocated),
                "free": len(free), "free_bytes": sum(free)}


def format_address(address):
    """An address the way the dump prints it."""
    return "(nil)" if address == 0 else f"{address:#x}"


def split_lines(text):
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()               # the newline that ends the last line
    return lines


class _Parser:
    def __init__(self, lines, numbers):
        self.lines = lines
        self.numbers = numbers    # the input line number of each line
        self.index = 0
        self.zone_offset = 0
        self.dumps = []
        # Per dump: a dump hex-dumps either every free block or none.
        self.free_with_rows = None
        self.free_without_rows = None

    def fail(self, message, index=None):
        index = self.index if index is None else index
        if index < len(self.lines):
            raise DumpError(self.numbers[index], self.lines[index], message)
        raise DumpError(self.numbers[-1] + 1 if self.numbers else 1, None, message)

    def peek(self, offset=0):
        index = self.index + offset
        return self.lines[index] if index < len(self.lines) else None

    def describe_unexpected(self, expected):
        line = self.peek()
        if line is None:
            return f"input ends where {expected} was expected"
        if line == "":
            return (f"blank line where {expected} was expected "
                    "(captioned output of alloc_demo needs --demo)")
        if _ROW_START.match(line):
            if _ROW.fullmatch(line):
                return f"hex row outside a block, where {expected} was expected"
            return ("malformed hex row: expected an address, ': ' and sixteen cells "
                    "of two lowercase hex digits (or ??) and a space, or three blanks")
        if set(line) == {"-"}:
            return f"separator of {len(line)} hyphens instead of 32"
        return f"expected {expected}"

    def expect(self, pattern, expected):
        line = self.peek()
        if line is None or not pattern.fullmatch(line):
            self.fail(self.describe_unexpected(expected))
        self.index += 1
        return pattern.fullmatch(line)

    def expect_separator(self):
        if self.peek() != SEPARATOR:
            self.fail(self.describe_unexpected("a separator of 32 hyphens"))
        self.index += 1

    def expect_size(self):
        digits = self.expect(_SIZE, "'size: N'").group(1)
        if len(digits) > 20:
            self.fail("size does not fit in 32 bits", self.index - 1)
        value = int(digits)
        if value >= _SIZE_LIMIT:
            self.fail("size does not fit in 32 bits", self.index - 1)
        return value

    def parse(self):
        while self.index < len(self.lines):
            self.parse_zone()
        return self.dumps

    def parse_zone(self):
        self.expect_separator()
        line = self.index
        kind = self.expect(_ZONE_CAPTION, "a zone caption 'new tiny|small|large zone:'").group(1)
        zone = Zone(kind, self.expect_size(), self.numbers[line])
        self.expect_separator()
        self.zone_offset = 0
        if not self.dumps or CLASSES.index(kind) < CLASSES.index(self.dumps[-1].zones[-1].kind):
            self.dumps.append(Dump())
            self.free_with_rows = self.free_without_rows = None
        while self.peek() == SEPARATOR and not _ZONE_CAPTION.fullmatch(self.peek(1) or ""):
            self.parse_block(zone)
        if self.index < len(self.lines) and self.peek() != SEPARATOR:
            self.fail(self.describe_unexpected("a separator of 32 hyphens"))
        self.check_tiling(zone)
        assign_addresses(zone)
        # A zone that the dump lists already starts the next one: dumps of
        # one class alone, back to back, are told apart so.
        if zone.address is not None and any(other.address == zone.address for other in self.dumps[-1].zones):
            self.dumps.append(Dump())
        self.dumps[-1].zones.append(zone)

    def parse_block(self, zone):
        self.expect_separator()
        line = self.index
        state = self.expect(_BLOCK_CAPTION, "a block caption 'new allocated|free header:' "
                            "or a zone caption").group(1)
        block = Block(state == "allocated", self.expect_size(), self.numbers[line])
        self.expect_separator()
        offset = self.zone_offset     # from the first block's header to this one's
        self.zone_offset += block.span
        zone.blocks.append(block)
        if self.peek() is not None and self.peek() != SEPARATOR:
            self.parse_rows(zone, block, offset)
        elif block.size > 0:
            self.missing_rows(block)

    def missing_rows(self, block):
        """A block of nonzero size without rows: allowed only for free blocks
        of a dump that hex-dumps no free block."""
        if block.allocated:
            self.fail(f"allocated block of {block.size} bytes (line {block.line}) has no hex rows")
        if self.free_with_rows is not None:
            self.fail(f"free block (line {block.line}) has no hex rows, but the free block "
                      f"at line {self.free_with_rows} has: a dump shows every free block or none")
        if self.free_without_rows is None:
            self.free_without_rows = block.line

    def parse_rows(self, zone, block, offset):
        """The rows of one block: consecutive, covering exactly its bytes."""
        if not block.allocated:
            if self.free_without_rows is not None:
                self.fail(f"free block has hex rows, but the free block at line "
                          f"{self.free_without_rows} has none: a dump shows every free block or none")
            if self.free_with_rows is None:
                self.free_with_rows = block.line
        data = bytearray()
        self.unreadable = False   # a "??" cell met: the data ends before it
        start = end = row_address = None
        while self.peek() is not None and self.peek() != SEPARATOR:
            match = _ROW.fullmatch(self.peek())
            if not match:
                self.fail(self.describe_unexpected("a hex row or a separator"))
            address = 0 if match.group(1) == "(nil)" else int(match.group(1), 16)
            cells = match.group(2)
            if row_address is None:
                if address % ROW_WIDTH:
                    self.fail(f"row address is not a multiple of {ROW_WIDTH}")
                blanks = (len(cells) - len(cells.lstrip(" "))) // 3
                if blanks == ROW_WIDTH and block.size > 0:
                    self.fail("first row of a block holds no byte")
                start = address + blanks
                end = start + block.size
                if blanks < ROW_WIDTH:
                    self.place(zone, block, start, offset)
            elif address != row_address + ROW_WIDTH:
                self.fail(f"row does not follow the row at {format_address(row_address)}")
            elif address >= end:
                self.fail(f"row lies past the end of the block of {block.size} bytes "
                          f"(line {block.line})")
            self.take_cells(cells, address, start, end, data)
            row_address = address
            self.index += 1
        if row_address + ROW_WIDTH < end:
            self.fail(f"rows end after {len(data)} of the {block.size} bytes of the block "
                      f"at line {block.line}")
        block.data = bytes(data)
        block.truncated = self.unreadable

    def take_cells(self, cells, address, start, end, data):
        """Appends a row's bytes; a cell is a byte exactly where the address
        lies inside the block."""
        if start <= address and address + ROW_WIDTH <= end and "  " not in cells and "?" not in cells:
            if not self.unreadable:
                data += bytes.fromhex(cells)  # a full row, the common case
            return
        for i in range(ROW_WIDTH):
            cell = cells[3 * i:3 * i + 2]
            inside = start <= address + i < end
            if inside != (cell != "  "):
                self.fail(f"cell {i} should be {'a byte' if inside else 'blank'} for a block "
                          f"of {end - start} bytes at {format_address(start)}")
            if inside and cell == "??":
                self.unreadable = True
            elif inside and not self.unreadable:
                data.append(int(cell, 16))

    def place(self, zone, block, payload, offset):
        """Derives the zone's address from a block's first byte, or checks
        the byte against the address derived before."""
        address = payload - 2 * HEADER_SIZE - offset
        if zone.address is None:
            zone.address = address
        elif zone.address != address:
            self.fail(f"row address disagrees with the block sizes before it: the payload "
                      f"should start at {format_address(zone.address + 2 * HEADER_SIZE + offset)}")

    def check_tiling(self, zone):
        """A zone's blocks must fill it exactly; a large zone holds one
        allocated block."""
        covered = HEADER_SIZE + sum(block.span for block in zone.blocks)
        if covered != zone.size:
            self.fail(f"the {zone.kind} zone at line {zone.line} holds {zone.size} bytes, "
                      f"but its header and blocks cover {covered}")
        if zone.kind == "large" and (len(zone.blocks) != 1 or not zone.blocks[0].allocated):
            self.fail(f"the large zone at line {zone.line} must hold one allocated block")


def assign_addresses(zone):
    """Walks the headers from the zone's address, once it is known, and
    looks for stale headers in the free blocks that printed their bytes."""
    if zone.address is None:
        return
    payload = zone.address + 2 * HEADER_SIZE
    for block in zone.blocks:
        block.payload = payload
        payload += block.span
        if not block.allocated and block.data is not None and not block.truncated:
            block.stale = find_stale_headers(block.data, block.payload, zone.address)


def find_stale_headers(data, payload, zone_address):
    """Headers left inside a free block's bytes by the blocks it absorbed.

    A candidate is 32 bytes whose zone word (offset 16) is the zone's own
    address, whose allocated byte is 0 or 1 and whose size keeps the old
    block inside the free block: the zone word alone is a full 64-bit
    address, so payload bytes match it only by rare chance.
    """
    zone_word = zone_address.to_bytes(8, "little")
    found = []
    position = data.find(zone_word, 16)
    while position != -1:
        offset = position - 16
        size = int.from_bytes(data[offset:offset + 8], "little")
        allocated = data[offset + 8]
        if allocated <= 1 and offset + HEADER_SIZE + size <= len(data):
            found.append(StaleHeader(payload + offset, size, allocated))
            position = data.find(zone_word, position + HEADER_SIZE)
        else:
            position = data.find(zone_word, position + 1)
    return found


def parse_lines(lines, numbers):
    """The dumps in lines (numbered as in the input), one after the other;
    no lines hold no dump. Raises DumpError at the first bad line."""
    return _Parser(lines, numbers).parse()


def parse_dumps(text, first_line=1):
    """All dumps in text, one after the other; an empty text holds one
    empty dump. Raises DumpError at the first bad line."""
    lines = split_lines(text)
    dumps = parse_lines(lines, range(first_line, first_line + len(lines)))
    return dumps or [Dump()]
