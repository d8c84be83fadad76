"""The figures a heap's summary gives, per size class and in all.

Live bytes are the payloads of allocated blocks; mapped bytes are the
zones' whole lengths, headers and free blocks included. Fragmentation of a
class is the share of its free bytes that lie outside its largest free
block: 0 when all free space is one block (or there is none), close to 1
when it is scattered in pieces none of which could serve a large request.
"""

from .dump import CLASSES, HEADER_SIZE


def _figures(zones):
    blocks = [block for zone in zones for block in zone.blocks]
    allocated = [block.size for block in blocks if block.allocated]
    free = [block.size for block in blocks if not block.allocated]
    free_bytes = sum(free)
    largest = max(free, default=0)
    return {
        "zones": len(zones),
        "blocks": len(blocks),
        "allocated": len(allocated),
        "free": len(free),
        "live_bytes": sum(allocated),
        "free_bytes": free_bytes,
        "mapped_bytes": sum(zone.size for zone in zones),
        "header_bytes": HEADER_SIZE * (len(zones) + len(blocks)),
        "largest_free": largest,
        "fragmentation": 0.0 if free_bytes == 0 else 1 - largest / free_bytes,
    }


def summarize(dump):
    """{"classes": {kind: figures}, "total": figures} of one dump."""
    return {"classes": {kind: _figures([zone for zone in dump.zones if zone.kind == kind])
                        for kind in CLASSES},
            "total": _figures(dump.zones)}
