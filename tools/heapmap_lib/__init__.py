"""heapmap: draws the allocator's zone dumps as heap maps (SVG or HTML)."""
