"""Splits one input into dumps: text dumps, boundary lines that open a dump
of a series, machine-readable dumps one per line, and the lines of a
program's own output mixed in, which are skipped and counted.

A line belongs to a text dump when it has the shape of one, even a broken
one: a line of hyphens only, "new WORD zone:" or "new WORD header:", a
"size:" line without blanks in its value, or an address followed by ':'.
Such a line must then be right, and the dump parser names it if not; every
other line is program output. A line that starts with '{' and names the
format "zu-heap" is a machine-readable dump and must be one.
"""

import json
import re
from dataclasses import dataclass

from .dump import Dump, DumpError, parse_lines, split_lines, valid_time
from .json_dump import FORMAT, read_json_dump

BOUNDARY = re.compile(r"=== zu_malloc dump((?: [A-Za-z_][A-Za-z0-9_]*=\S*)*) ===")
_DUMP_SHAPED = re.compile(r"-+|new \S+ (?:zone|header):.*|size:\s*\S*|(?:0x[0-9a-fA-F]*|\(nil\)):.*")


@dataclass
class Input:
    dumps: list
    skipped: int = 0              # lines of program output
    first_skipped: int = None     # the line number of the first of them


def _meta(fields, number, line):
    meta = {}
    for pair in fields.split():
        key, value = pair.split("=", 1)
        try:
            meta[key] = int(value) if key != "time" else float(value)
        except ValueError:
            meta[key] = value
    if "time" in meta and not valid_time(meta["time"]):
        raise DumpError(number, line, "the time must be a number of seconds since 1970")
    return meta


def read_input(text):
    """The dumps of one input and the lines skipped. Raises DumpError."""
    result = Input([])
    seen = False                  # a line of a dump, a boundary or a JSON dump
    first_skipped_line = None
    pending, numbers = [], []     # the text dump lines since the last boundary
    opened = None                 # meta of the boundary that opened them

    def close():
        nonlocal pending, numbers, opened
        dumps = parse_lines(pending, numbers)
        if opened is not None:
            if not dumps:
                dumps = [Dump(meta=opened)]
            else:
                dumps[0].meta = opened
        result.dumps += dumps
        pending, numbers, opened = [], [], None

    for number, line in enumerate(split_lines(text), 1):
        boundary = BOUNDARY.fullmatch(line)
        if boundary:
            close()
            opened = _meta(boundary.group(1), number, line)
            seen = True
        elif line.startswith("{") and f'"{FORMAT}"' in line:
            close()
            try:
                record = json.loads(line)
            except ValueError as error:
                raise DumpError(number, line, f"broken {FORMAT} JSON: {error}") from None
            except RecursionError:
                raise DumpError(number, line, f"broken {FORMAT} JSON: nested too deep") from None
            seen = True
            if not isinstance(record, dict) or record.get("format") != FORMAT:
                raise DumpError(number, line, f"a JSON line that is not a {FORMAT} dump")
            result.dumps.append(read_json_dump(record, number, line))
        elif _DUMP_SHAPED.fullmatch(line):
            pending.append(line)
            numbers.append(number)
            seen = True
        else:
            result.skipped += 1
            if result.first_skipped is None:
                result.first_skipped = number
                first_skipped_line = line
    close()
    # An empty input is an empty heap (its dump prints nothing); one that
    # is all program output is not a dump at all.
    if not seen and result.skipped:
        raise DumpError(result.first_skipped, first_skipped_line, "no heap dump in the input, only other output")
    if not result.dumps:
        result.dumps = [Dump()]
    return result
