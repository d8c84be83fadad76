"""Draws parsed dumps as heap maps: one SVG with the maps stacked (the
interactive page is explorer.py's).

Each zone is a strip whose segments are its zone header and its blocks,
each as wide as its bytes (header included) on a linear scale, but never
narrower than a minimum that keeps it visible and hoverable. A zone with so
many blocks that the minimum widths would crowd the strip wraps onto more
rows, so the scale stays linear for the blocks above the minimum.
"""

import math
import re
import xml.etree.ElementTree as ET

from .dump import CLASSES, HEADER_SIZE, format_address

WIDTH = 640               # of one map, in pixels
MARGIN = 14
STRIP = WIDTH - 2 * MARGIN
STRIP_HEIGHT = 24
ROW_GAP = 3
MIN_SEGMENT = 7.0
LISTED_BLOCKS = 8          # a zone with no more blocks lists them in words
CHAR_WIDTH = 6.4          # a rough width of one character at 11 px, for fitting labels
FONT = "DejaVu Sans, Verdana, Arial, sans-serif"
SVG_NAMESPACE = "http://www.w3.org/2000/svg"

COLOURS = {
    "allocated": "#2f6fb3",
    "free": "#b9e0ae",
    "zone-header": "#595959",
    "stale": "#e8891c",
}
LABEL_COLOURS = {"allocated": "#ffffff", "free": "#1d3d17"}


def segment_widths(spans, length, minimum=MIN_SEGMENT):
    """Widths along a strip of the given length: proportional to the spans,
    except that none is below minimum; those at the minimum give up their
    share to the rest. Needs length > minimum * len(spans)."""
    pinned = set()
    while True:
        rest = [i for i in range(len(spans)) if i not in pinned]
        scale = (length - minimum * len(pinned)) / sum(spans[i] for i in rest)
        small = {i for i in rest if spans[i] * scale < minimum}
        if not small:
            return [minimum if i in pinned else spans[i] * scale for i in range(len(spans))]
        pinned |= small


def strip_rows(count, minimum=MIN_SEGMENT):
    """Rows for a zone of count segments: enough that segments at the
    minimum width take at most half of the strip."""
    return max(1, math.ceil(2 * count * minimum / STRIP))


def cut(start, width, rows):
    """Pieces (row, x, width) of an interval of the unrolled strip."""
    pieces = []
    end = min(start + width, rows * STRIP)
    while start < end - 1e-9:
        row = min(int(start // STRIP), rows - 1)
        row_end = (row + 1) * STRIP
        piece_end = min(end, row_end)
        pieces.append((row, start - row * STRIP, piece_end - start))
        start = piece_end
    return pieces


def _number(value):
    return f"{value:.2f}".rstrip("0").rstrip(".")


# Characters that XML 1.0 does not allow in a document (controls but tab,
# line feed and carriage return, lone surrogates, U+FFFE and U+FFFF): a file
# name or caption may hold them; they are drawn as U+FFFD.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _xml_text(value):
    return _NOT_XML.sub("\ufffd", str(value))


def _element(parent, tag, text=None, **attributes):
    attributes = {key.rstrip("_").replace("_", "-"): _xml_text(value)
                  for key, value in attributes.items()}
    element = ET.SubElement(parent, tag, attributes)
    if text is not None:
        element.text = _xml_text(text)
    return element


def _text(parent, x, y, text, size=11, weight=None, **attributes):
    if weight:
        attributes["font_weight"] = weight
    return _element(parent, "text", text, x=_number(x), y=_number(y), font_size=size, **attributes)


def _plural(count, word):
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


# A zone none of whose blocks printed rows (all free, free blocks not dumped).
NO_ADDRESS = "address not in the dump (none of its blocks printed bytes)"


def _block_tooltip(block):
    place = "zone address not in the dump"
    if block.payload is not None:
        place = (f"payload at {format_address(block.payload)}, "
                 f"header at {format_address(block.payload - HEADER_SIZE)}")
    return f"{block.state} block, {place}: {block.size} bytes (dump line {block.line})"


class _MapDrawer:
    """Lays out one dump from the top down; y is the next free line."""

    def __init__(self, group, dump, heading, legend, x):
        self.group = group
        self.dump = dump
        self.heading = heading
        self.legend = legend
        self.x = x
        self.y = 0.0

    def draw(self):
        self.y += 16
        _text(self.group, self.x, self.y, self.heading, 14, "bold", class_="title")
        self.y += 8
        if not self.dump.zones:
            self.y += 16
            _text(self.group, self.x, self.y, "no zones: the heap is empty", 12)
            self.y += 6
        self.draw_caption()
        if self.legend:
            self.draw_legend()
        for kind in CLASSES:
            zones = [zone for zone in self.dump.zones if zone.kind == kind]
            if zones:
                self.draw_class(kind, zones)
        return self.y + MARGIN

    def draw_class(self, kind, zones):
        group = _element(self.group, "g", class_="class-group", data_class=kind)
        self.y += 18
        _text(group, self.x, self.y, f"{kind} zones", 12, "bold")
        for zone in zones:
            self.draw_zone(group, zone)

    def draw_zone(self, parent, zone):
        address = "" if zone.address is None else f" at {format_address(zone.address)}"
        group = _element(parent, "g", class_="zone", data_kind=zone.kind, data_size=zone.size,
                         data_address=format_address(zone.address) if zone.address is not None else "",
                         data_line=zone.line)
        self.y += 16
        _text(group, self.x, self.y, f"{zone.kind} zone{address}, {zone.size} bytes"
              + (f", {NO_ADDRESS}" if zone.address is None else ""), 11)
        self.y += 4
        spans = [HEADER_SIZE] + [block.span for block in zone.blocks]
        rows = strip_rows(len(spans))
        widths = segment_widths(spans, rows * STRIP)
        top = self.y
        starts = _running_sums(widths)
        header = _element(group, "g", class_="zone-header")
        _element(header, "title", f"{zone.kind} zone header"
                 f"{'' if zone.address is None else ' at ' + format_address(zone.address)}: "
                 f"{HEADER_SIZE} bytes")
        self.pieces(header, starts[0], widths[0], rows, top, COLOURS["zone-header"])
        for block, start, width in zip(zone.blocks, starts[1:], widths[1:]):
            self.draw_block(group, block, start, width, rows, top)
        self.y = top + rows * (STRIP_HEIGHT + ROW_GAP) - ROW_GAP
        self.y += 13
        allocated = [block for block in zone.blocks if block.allocated]
        free = [block for block in zone.blocks if not block.allocated]
        stale = sum(len(block.stale) for block in free)
        summary = (f"{_plural(len(zone.blocks), 'block')}: {len(allocated)} allocated "
                   f"({sum(block.size for block in allocated)} bytes), {len(free)} free "
                   f"({sum(block.size for block in free)} bytes)")
        if stale:
            summary += f", {_plural(stale, 'stale header')} in free blocks"
        _text(group, self.x, self.y, summary, 10, fill="#444444", class_="zone-summary")
        if 1 < len(zone.blocks) <= LISTED_BLOCKS:
            self.y += 12
            _text(group, self.x, self.y, "in address order: " + ", ".join(
                f"{block.state} {block.size}" for block in zone.blocks), 10, fill="#444444")

    def draw_block(self, parent, block, start, width, rows, top):
        group = _element(parent, "g", class_=f"block {block.state}", data_state=block.state,
                         data_size=block.size, data_line=block.line)
        _element(group, "title", _block_tooltip(block))
        pieces = self.pieces(group, start, width, rows, top, COLOURS[block.state], "segment")
        label = f"{block.size}" if block.allocated else f"free {block.size}"
        row, x, piece = max(pieces, key=lambda item: item[2])
        if piece >= len(label) * CHAR_WIDTH + 8:
            _text(group, self.x + x + piece / 2, top + row * (STRIP_HEIGHT + ROW_GAP) + 16, label,
                  11, text_anchor="middle", fill=LABEL_COLOURS[block.state])
        for stale in block.stale:
            offset = stale.address - (block.payload - HEADER_SIZE)
            marker_start = start + width * offset / block.span
            marker = min(max(2.0, width * HEADER_SIZE / block.span), start + width - marker_start)
            mark = _element(group, "g", class_="stale")
            _element(mark, "title", f"stale header at {format_address(stale.address)} inside a free "
                     f"block: size {stale.size}, allocated {stale.allocated}")
            self.pieces(mark, marker_start, marker, rows, top, COLOURS["stale"], outline=False)

    def pieces(self, parent, start, width, rows, top, colour, class_=None, outline=True):
        """Rectangles for an interval of the unrolled strip, one per row it
        touches; the white outline keeps neighbours apart."""
        pieces = cut(start, width, rows)
        attributes = {"class_": class_} if class_ else {}
        if outline:
            attributes.update(stroke="#ffffff", stroke_width="0.75")
        for row, x, piece in pieces:
            _element(parent, "rect", x=_number(self.x + x),
                     y=_number(top + row * (STRIP_HEIGHT + ROW_GAP)), width=_number(piece),
                     height=STRIP_HEIGHT, fill=colour, **attributes)
        return pieces

    def draw_caption(self):
        caption = _element(self.group, "g", class_="caption")
        counts = [self.dump.totals(kind) for kind in CLASSES]
        lines = [f"{_plural(len(self.dump.zones), 'zone')} ("
                 + ", ".join(f"{totals['zones']} {kind}" for kind, totals in zip(CLASSES, counts))
                 + "); every zone's size = 32 + the sum of (32 + size) over its blocks"]
        for kind, totals in zip(CLASSES, counts):
            lines.append(f"{kind}: {_plural(totals['blocks'], 'block')} ({totals['allocated']} allocated, "
                         f"{totals['free']} free), {totals['allocated_bytes']} bytes allocated, "
                         f"{totals['free_bytes']} bytes free")
        if self.dump.dump_free:
            stale = sum(len(block.stale) for zone in self.dump.zones for block in zone.blocks)
            lines.append(f"free blocks dumped: {_plural(stale, 'stale header')} found in them")
        else:
            lines.append("free blocks not dumped: stale headers inside them are not shown")
        self.y += 10
        for line in lines:
            self.y += 14
            _text(caption, self.x, self.y, line, 11, class_="caption-line")

    def draw_legend(self):
        """Only the marks that occur in the maps."""
        zones = [zone for dump in self.legend for zone in dump.zones]
        blocks = [block for zone in zones for block in zone.blocks]
        occurring = {"allocated": any(block.allocated for block in blocks),
                     "free": any(not block.allocated for block in blocks),
                     "zone-header": bool(zones),
                     "stale": any(block.stale for block in blocks)}
        if not any(occurring.values()):
            return
        legend = _element(self.group, "g", class_="legend")
        self.y += 10
        x = self.x
        for name, text in (("allocated", "allocated block"), ("free", "free block"),
                           ("zone-header", "zone header"), ("stale", "stale header")):
            if not occurring[name]:
                continue
            _element(legend, "rect", x=_number(x), y=_number(self.y), width=12, height=12,
                     fill=COLOURS[name])
            _text(legend, x + 16, self.y + 10, text, 11)
            x += 28 + len(text) * CHAR_WIDTH
        self.y += 12


def _running_sums(values):
    sums, total = [], 0.0
    for value in values:
        sums.append(total)
        total += value
    return sums


def _svg_root(width, height):
    return ET.Element("svg", {"xmlns": SVG_NAMESPACE, "width": _number(width),
                              "height": _number(height),
                              "viewBox": f"0 0 {_number(width)} {_number(height)}",
                              "font-family": FONT})


def _headings(dumps):
    """Titles numbered when there are several maps."""
    titles = [dump.title or "heap map" for dump in dumps]
    if len(titles) == 1:
        return titles
    return [f"{index}. {title}" for index, title in enumerate(titles, 1)]


def _draw(dump, heading, legend):
    """One dump as a <g class="dump"> and its height; legend is the dumps
    whose marks the legend lists, or None for no legend."""
    group = ET.Element("g", {"class": "dump"})
    height = _MapDrawer(group, dump, heading, legend, MARGIN).draw()
    return group, height


def render_svg(dumps):
    """One SVG document holding every dump's map, stacked top to bottom."""
    headings = _headings(dumps)
    drawn = [_draw(dump, heading, dumps if index == 0 else None)
             for index, (dump, heading) in enumerate(zip(dumps, headings))]
    height = sum(item[1] for item in drawn)
    root = _svg_root(WIDTH, height)
    _element(root, "title", "heap map: " + "; ".join(headings))
    _element(root, "rect", x=0, y=0, width=WIDTH, height=_number(height), fill="#ffffff")
    y = 0.0
    for index, (group, map_height) in enumerate(drawn):
        if index:
            _element(root, "line", x1=MARGIN, x2=WIDTH - MARGIN, y1=_number(y), y2=_number(y),
                     stroke="#999999", stroke_width=1)
        group.set("transform", f"translate(0 {_number(y)})")
        root.append(group)
        y += map_height
    return ET.tostring(root, encoding="unicode") + "\n"
