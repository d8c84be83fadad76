"""What changed between two dumps of a series: the allocated blocks that
appeared and those that disappeared.

A block is known by its payload address and size, so a block resized in
place counts as one that disappeared and one that appeared, and a block
freed and allocated again at the same place with the same size between two
dumps does not count at all. Blocks of zones whose address the dump does
not give take no part (they hold no allocated block anyway).
"""

from dataclasses import dataclass, field


@dataclass
class Changes:
    appeared: set = field(default_factory=set)        # (zone index, block index) in the later dump
    disappeared: list = field(default_factory=list)   # (zone, block) of the earlier dump


def _allocated(dump):
    for zone_index, zone in enumerate(dump.zones):
        for block_index, block in enumerate(zone.blocks):
            if block.allocated and block.payload is not None:
                yield (block.payload, block.size), zone_index, block_index, zone, block


def changes(previous, current):
    before = {key: (zone, block) for key, _, _, zone, block in _allocated(previous)}
    after = set()
    result = Changes()
    for key, zone_index, block_index, _, _ in _allocated(current):
        after.add(key)
        if key not in before:
            result.appeared.add((zone_index, block_index))
    result.disappeared = [item for key, item in before.items() if key not in after]
    return result
