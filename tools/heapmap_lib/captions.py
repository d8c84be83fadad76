"""Splits captioned output, such as alloc_demo's, into titled dumps.

alloc_demo writes five newlines, a caption ending in ": ", and five more
newlines in front of each dump but the last. The text between captions is
parsed as dumps; its line numbers stay those of the whole input.
"""

import re

from .dump import parse_dumps

_CAPTION = re.compile(r"\n{5}([^\n]*): \n{5}")
UNCAPTIONED = "(no caption)"


def looks_captioned(text):
    """Whether text holds a caption of alloc_demo's shape."""
    return _CAPTION.search(text) is not None


def parse_captioned(text):
    """The dumps of captioned output, each titled by the caption in front
    of it. Two dumps with no caption between them (alloc_demo's last one)
    are told apart by the class order."""
    pieces = []
    position, title = 0, UNCAPTIONED
    for caption in _CAPTION.finditer(text):
        pieces.append((title, position, caption.start()))
        position, title = caption.end(), caption.group(1)
    pieces.append((title, position, len(text)))
    dumps = []
    for title, start, end in pieces:
        if start == end and title == UNCAPTIONED:
            continue              # nothing in front of the first caption
        for index, dump in enumerate(parse_dumps(text[start:end], text.count("\n", 0, start) + 1)):
            dump.title = title if index == 0 else UNCAPTIONED
            dumps.append(dump)
    return dumps
