"""The interactive page: one self-contained HTML file that holds the dumps
as JSON and draws them with the script explorer.js on a canvas (a real
program's tens of thousands of blocks are too many for SVG elements).

Python does what the page would otherwise do on every load: the summary,
the changes between consecutive dumps and the stale headers. The page
gets each dump's zones with their blocks as compact rows, the first bytes
of each block that the dump has contents for, and one table of allocation
sites shared by all dumps.
"""

import json
import os
from xml.sax.saxutils import escape

from . import __version__
from .changes import changes
from .dump import HEADER_SIZE
from .summary import summarize

FIRST_BYTES = 64          # of each block's contents, for the details panel
_HERE = os.path.dirname(os.path.realpath(__file__))


def _hex(address):
    return None if address is None else f"{address:#x}"


class _Sites:
    """One index per distinct call stack, over all dumps."""

    def __init__(self):
        self.index = {}

    def of(self, site):
        if not site:
            return -1
        return self.index.setdefault(site, len(self.index))

    def table(self):
        return [[_hex(frame) for frame in site] for site in self.index]


def _zone(zone, sites, appeared, zone_index):
    rows, first_bytes, stale = [], {}, {}
    for block_index, block in enumerate(zone.blocks):
        rows.append([block.size, 1 if block.allocated else 0, sites.of(block.site),
                     1 if (zone_index, block_index) in appeared else 0])
        if block.data is not None:
            first_bytes[block_index] = block.data[:FIRST_BYTES].hex()
        if block.stale:
            stale[block_index] = [header.address - block.payload for header in block.stale]
    return {"a": _hex(zone.address), "c": zone.kind, "s": zone.size, "l": zone.line,
            "b": rows, "x": first_bytes, "t": stale}


def _same_process(before, after):
    """Whether two dumps in a row are of one process's series: the same
    pid, or no pid to tell (dumps back to back in one file)."""
    pids = before.meta.get("pid"), after.meta.get("pid")
    return None in pids or pids[0] == pids[1]


def page_data(dumps, title):
    """What the page reads: plain JSON types only. A dump's changes are
    those since the dump before it of the same process."""
    sites, symbols, pages = _Sites(), {}, []
    for index, dump in enumerate(dumps):
        delta = changes(dumps[index - 1], dump) if index and _same_process(dumps[index - 1], dump) else None
        appeared = delta.appeared if delta else set()
        zones = [_zone(zone, sites, appeared, zone_index) for zone_index, zone in enumerate(dump.zones)]
        for address, name in dump.symbols.items():
            symbols[_hex(address)] = name
        page = {"title": dump.title, "meta": dump.meta, "summary": summarize(dump), "zones": zones,
                "contents": any(block.data is not None for zone in dump.zones for block in zone.blocks),
                "sites": any(block.site for zone in dump.zones for block in zone.blocks)}
        if delta:
            page["gone"] = [[_hex(block.payload), block.size, _hex(zone.address), zone.kind]
                            for zone, block in delta.disappeared]
            page["changes"] = {
                "appeared": len(appeared),
                "appeared_bytes": sum(dump.zones[z].blocks[b].size for z, b in appeared),
                "disappeared": len(delta.disappeared),
                "disappeared_bytes": sum(block.size for _, block in delta.disappeared)}
        pages.append(page)
    return {"title": title, "version": __version__, "header": HEADER_SIZE, "dumps": pages,
            "sites": sites.table(), "symbols": symbols}


def _asset(name):
    with open(os.path.join(_HERE, name), encoding="utf-8") as source:
        return source.read()


def render_explorer(dumps, title):
    """The page's whole text."""
    # No '<' in the script element at all: '</script' would end it, and
    # '<!--' followed by '<script' would keep the real end from counting.
    data = json.dumps(page_data(dumps, title), separators=(",", ":")).replace("<", "\\u003c")
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f'<meta name="generator" content="heapmap {__version__}">\n'
            f'<title>{escape(title)}</title>\n<style>\n{_asset("explorer.css")}</style>\n</head>\n'
            f'<body>\n{_asset("explorer.html")}'
            f'<script type="application/json" id="heapmap-data">{data}</script>\n'
            f'<script>\n{_asset("explorer.js")}</script>\n</body>\n</html>\n')
