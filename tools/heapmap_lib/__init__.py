"""heapmap: draws the allocator's zone dumps as heap maps (SVG or HTML)."""

__version__ = "1.0.0"     # the project's version; the tests check that they agree
