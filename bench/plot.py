#!/usr/bin/env python3
"""Draws the churn results as an SVG: nanoseconds per malloc+free pair
against the number of live blocks N, both axes logarithmic, one panel per
size range and one line per allocator. The panels share their y axis, so
they can be compared across size ranges too.

Usage: plot.py results.json out.svg (the suite calls write_churn_plot).
Standard library only.
"""

import json
import math
import sys
from xml.sax.saxutils import escape

PANEL_WIDTH = 300
PANEL_HEIGHT = 250
LEFT = 64           # room for the y labels
GAP = 44            # between panels
TOP = 66            # title and legend
BOTTOM = 46         # x labels and axis title
FONT = "DejaVu Sans, Verdana, Arial, sans-serif"
COLOURS = {"glibc": "#555555", "jemalloc": "#d62728", "tcmalloc": "#2ca02c",
           "mimalloc": "#9467bd", "zu_malloc": "#1f6fd0"}
SPARE_COLOURS = ["#ff7f0e", "#8c564b", "#17becf", "#bcbd22"]


def decade_label(exponent, unit):
    if unit == "count":
        return {0: "1", 1: "10", 2: "100", 3: "1k", 4: "10k", 5: "100k", 6: "1M"}.get(exponent, f"1e{exponent}")
    scaled = [(9, "s"), (6, "ms"), (3, "µs"), (0, "ns")]
    for power, name in scaled:
        if exponent >= power:
            return f"{10 ** (exponent - power)} {name}"
    return f"1e{exponent} ns"


def churn_series(data):
    """{size range: {allocator: [(N, ns), ...]}} in the order of the data."""
    panels = {}
    # The allocators only: settings of zu_malloc that took turns with them
    # belong to other tables.
    allocators = {a["name"] for a in data.get("allocators", [])}
    for workload in data.get("workloads", []):
        if workload.get("group") != "churn":
            continue
        params = workload["params"]
        panel = panels.setdefault(params["sizes"], {})
        for name, entry in workload["results"].items():
            if entry.get("median") and (not allocators or name in allocators):
                panel.setdefault(name, []).append((params["live"], entry["median"]))
    return panels


def write_churn_plot(data, path):
    panels = churn_series(data)
    points = [p for panel in panels.values() for line in panel.values() for p in line]
    if not points:
        return False
    names = [a["name"] for a in data.get("allocators", [])]
    names += sorted({n for panel in panels.values() for n in panel} - set(names))
    colours = dict(COLOURS)
    for name, spare in zip([n for n in names if n not in colours], SPARE_COLOURS):
        colours[name] = spare

    x_low = math.floor(math.log10(min(p[0] for p in points)))
    x_high = math.ceil(math.log10(max(p[0] for p in points)))
    y_low = math.floor(math.log10(min(p[1] for p in points)))
    y_high = math.ceil(math.log10(max(p[1] for p in points)))
    x_high = max(x_high, x_low + 1)
    y_high = max(y_high, y_low + 1)
    width = LEFT + len(panels) * PANEL_WIDTH + (len(panels) - 1) * GAP + 16
    height = TOP + PANEL_HEIGHT + BOTTOM

    def x_of(panel_left, n):
        return panel_left + (math.log10(n) - x_low) / (x_high - x_low) * PANEL_WIDTH

    def y_of(ns):
        return TOP + PANEL_HEIGHT - (math.log10(ns) - y_low) / (y_high - y_low) * PANEL_HEIGHT

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="{FONT}" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="{LEFT}" y="18" font-size="13" font-weight="bold">Churn, one thread: time per '
           f'malloc+free pair against live blocks N (log-log; lower is better)</text>']
    # Legend, one entry per allocator, in a row under the title.
    x = LEFT
    for name in names:
        out.append(f'<line x1="{x}" y1="34" x2="{x + 18}" y2="34" stroke="{colours[name]}" stroke-width="2.5"/>')
        out.append(f'<text x="{x + 23}" y="38">{escape(name)}</text>')
        x += 30 + 7 * len(name)

    for index, (sizes, lines) in enumerate(panels.items()):
        left = LEFT + index * (PANEL_WIDTH + GAP)
        out.append(f'<rect x="{left}" y="{TOP}" width="{PANEL_WIDTH}" height="{PANEL_HEIGHT}" fill="none" '
                   f'stroke="#999999"/>')
        out.append(f'<text x="{left + PANEL_WIDTH / 2}" y="{TOP - 6}" text-anchor="middle">sizes '
                   f'{escape(sizes)} bytes</text>')
        for exponent in range(y_low, y_high + 1):
            y = y_of(10 ** exponent)
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + PANEL_WIDTH}" y2="{y:.1f}" '
                       f'stroke="#e4e4e4"/>')
            if index == 0:
                out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">'
                           f'{escape(decade_label(exponent, "ns"))}</text>')
        for exponent in range(x_low, x_high + 1):
            x = x_of(left, 10 ** exponent)
            out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{TOP + PANEL_HEIGHT}" stroke="#e4e4e4"/>')
            out.append(f'<text x="{x:.1f}" y="{TOP + PANEL_HEIGHT + 15}" text-anchor="middle">'
                       f'{decade_label(exponent, "count")}</text>')
        out.append(f'<text x="{left + PANEL_WIDTH / 2}" y="{TOP + PANEL_HEIGHT + 34}" text-anchor="middle">'
                   f'live blocks N</text>')
        for name in names:
            line = sorted(lines.get(name, []))
            if not line:
                continue
            coordinates = " ".join(f"{x_of(left, n):.1f},{y_of(ns):.1f}" for n, ns in line)
            out.append(f'<polyline points="{coordinates}" fill="none" stroke="{colours[name]}" '
                       f'stroke-width="{2.5 if name == "zu_malloc" else 1.8}"/>')
            for n, ns in line:
                out.append(f'<circle cx="{x_of(left, n):.1f}" cy="{y_of(ns):.1f}" r="3" fill="{colours[name]}">'
                           f'<title>{escape(name)}, N={n}, {ns:.4g} ns</title></circle>')
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\n".join(out) + "\n")
    return True


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py results.json out.svg")
    with open(sys.argv[1], encoding="utf-8") as handle:
        data = json.load(handle)
    if not write_churn_plot(data, sys.argv[2]):
        sys.exit("no churn results to plot")


if __name__ == "__main__":
    main()
