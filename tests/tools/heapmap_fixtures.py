"""Dumps for the heap map's tests, printed by a small model of the
allocator's dump: zone memory with headers written at the allocator's
offsets, walked and printed the way show_alloc_mem_ex prints it (text), or
the way the machine-readable dump writes it (one JSON object per dump).
"""

import json
import struct

SEPARATOR = "-" * 32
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


def walk(zone):
    """(payload address, size, allocated, payload bytes) of each block."""
    offset = 32
    while offset + 32 <= len(zone.memory):
        size, allocated = struct.unpack_from("<QB", zone.memory, offset)
        payload = offset + 32
        yield zone.address + payload, size, bool(allocated & 1), bytes(zone.memory[payload:payload + size])
        offset += 32 + size


def json_dump(zones, contents=True, sites=None, symbols=None, limit=None, **meta):
    """One machine-readable dump: sites maps payload addresses to their
    frames; limit truncates each block's bytes."""
    record = {"format": "zu-heap", "version": 1, **meta, "contents": contents, "zones": []}
    for zone in zones:
        blocks = []
        for payload, size, allocated, data in walk(zone):
            block = {"address": f"{payload:#x}", "size": size, "state": "allocated" if allocated else "free"}
            if contents:
                block["bytes"] = (data if limit is None else data[:limit]).hex()
                if limit is not None and size > limit:
                    block["bytes_truncated"] = True
            if sites and payload in sites:
                block["site"] = [f"{frame:#x}" for frame in sites[payload]]
            blocks.append(block)
        record["zones"].append({"address": f"{zone.address:#x}", "class": zone.kind,
                                "size": len(zone.memory), "blocks": blocks})
    if symbols:
        record["symbols"] = {f"{address:#x}": name for address, name in symbols.items()}
    return json.dumps(record, separators=(",", ":"))


def boundary(seq, **fields):
    return " ".join(["=== zu_malloc dump", f"seq={seq}"] + [f"{k}={v}" for k, v in fields.items()] + ["==="])
