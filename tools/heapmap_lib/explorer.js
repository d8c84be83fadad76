// The heap explorer: draws the dumps embedded in this page on a canvas and
// answers the pointer, the filters, the search and the timeline.
//
// World coordinates: one unit across is one byte, and every zone is a tile
// one page (4096 bytes) wide whose rows run down, so a block is a run of
// bytes that wraps from row to row, the way the allocator lays it out. The
// tiles are placed in columns, each in the shortest one, and the number of
// columns is the one that shows the whole heap largest in the window.
// A block narrower than a pixel is still drawn one pixel wide.
//
// window.heapmap is the page's test hook (used by the browser test, and
// handy from the console): state(), blocks(), setFilter(), search(),
// blockAt(), screenOf(), setDump(), zoomTo(), zoomToZone(), fit(),
// setColourBySite().
(function () {
  "use strict";

  const DATA = JSON.parse(document.getElementById("heapmap-data").textContent);
  const HEADER = DATA.header;
  const CLASSES = ["tiny", "small", "large"];
  const ROW_BYTES = 4096;
  const ROW_HEIGHT = 40;
  const GAP_X = 640;
  const LABEL_PX = 18;
  const MAX_SCALE = 64;
  const COLOURS = {
    allocated: "#2f6fb3", allocatedHeader: "#1c4775",
    free: "#b9e0ae", freeHeader: "#86b878",
    zoneHeader: "#595959", dim: "#e8e8e8", dimHeader: "#d2d2d2",
    stale: "#e8891c", appeared: "#e0207a", gone: "#7b2cbf",
    selected: "#ffb000", hover: "#111111", unsited: "#7f8c99",
  };

  const $ = (id) => document.getElementById(id);
  const canvas = $("map");
  const context = canvas.getContext("2d");

  const parseAddress = (text) => (text === null ? null : parseInt(text, 16));
  const hex = (value) => (value === null || value === undefined ? null : "0x" + value.toString(16));
  const count = (value) => value.toLocaleString("en-US");
  function byteText(value) {
    if (value < 1024) return count(value) + " B";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let scaled = value / 1024, unit = 0;
    while (scaled >= 1024 && unit < units.length - 1) { scaled /= 1024; unit++; }
    return scaled.toFixed(scaled < 10 ? 2 : 1) + " " + units[unit];
  }
  const escapeHtml = (text) => String(text).replace(/[&<>"]/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[c]));
  const plural = (n, word) => count(n) + " " + word + (n === 1 ? "" : "s");

  // ------------------------------------------------------------ the data
  const prepared = [];
  function dumpAt(index) {
    if (prepared[index]) return prepared[index];
    const raw = DATA.dumps[index];
    const zones = raw.zones.map((record, zoneIndex) => {
      const base = parseAddress(record.a);
      const zone = { index: zoneIndex, address: base, kind: record.c, size: record.s, line: record.l,
                     rows: Math.max(1, Math.ceil(record.s / ROW_BYTES)), blocks: [], gone: [] };
      let offset = HEADER;
      record.b.forEach((row, blockIndex) => {
        zone.blocks.push({
          index: blockIndex, zone, offset, size: row[0], span: HEADER + row[0],
          allocated: row[1] === 1, site: row[2], appeared: row[3] === 1,
          payload: base === null ? null : base + offset + HEADER,
          bytes: record.x[blockIndex] || null, stale: record.t[blockIndex] || [],
        });
        offset += HEADER + row[0];
      });
      return zone;
    });
    const byAddress = new Map(zones.filter((z) => z.address !== null).map((z) => [z.address, z]));
    const gone = (raw.gone || []).map((item) => {
      const entry = { payload: parseAddress(item[0]), size: item[1], zoneAddress: parseAddress(item[2]), kind: item[3] };
      const zone = byAddress.get(entry.zoneAddress);
      if (zone) {
        entry.offset = entry.payload - HEADER - zone.address;
        zone.gone.push(entry);
      }
      return entry;
    });
    prepared[index] = { raw, zones, gone };
    return prepared[index];
  }

  function siteName(index) {
    if (index < 0) return "no site recorded";
    const frames = DATA.sites[index];
    return DATA.symbols[frames[0]] || frames[0];
  }
  function siteColour(index) {
    if (index < 0) return COLOURS.unsited;
    return "hsl(" + ((index * 137.508) % 360).toFixed(1) + ", 62%, " + (index % 2 ? 42 : 52) + "%)";
  }

  // ------------------------------------------------------------ the state
  const ui = {
    dump: 0,
    classes: new Set(CLASSES), states: new Set(["allocated", "free"]),
    minSize: 0, maxSize: Infinity,
    siteText: null, siteSet: null,
    bySite: false,
    hover: null, selected: null,
    view: { x: 0, y: 0, scale: 1 }, fitted: true,
    layout: null, fitScale: 1,
    drawn: { zones: 0, blocks: 0, appeared: 0, gone: 0 },
    search: null,
  };

  function matches(block) {
    if (!ui.states.has(block.allocated ? "allocated" : "free")) return false;
    if (block.size < ui.minSize || block.size > ui.maxSize) return false;
    if (ui.siteSet && !ui.siteSet.has(block.site)) return false;
    return true;
  }

  // ------------------------------------------------------------ layout
  function layout() {
    const zones = dumpAt(ui.dump).zones.filter((z) => ui.classes.has(z.kind));
    const width = Math.max(100, canvas.clientWidth - 16), height = Math.max(100, canvas.clientHeight - 8);
    let best = null;
    for (let columns = 1; columns <= Math.max(1, Math.min(zones.length, 64)); columns++) {
      const span = columns * ROW_BYTES + (columns - 1) * GAP_X;
      let scale = width / span, placed = [], extent = 0;
      for (let pass = 0; pass < 2; pass++) {
        const gap = LABEL_PX / scale;
        const heights = new Array(columns).fill(0);
        placed = zones.map((zone) => {
          let column = 0;
          for (let k = 1; k < columns; k++) if (heights[k] < heights[column]) column = k;
          const y = heights[column] + gap;
          heights[column] = y + zone.rows * ROW_HEIGHT;
          return { zone, x: column * (ROW_BYTES + GAP_X), y, height: zone.rows * ROW_HEIGHT };
        });
        extent = Math.max(1, ...heights);
        scale = Math.min(width / span, height / extent);
      }
      if (!best || scale > best.scale) best = { columns, scale, placed, width: span, height: extent };
      else if (scale < best.scale * 0.6) break;
    }
    ui.layout = best;
    ui.fitScale = best.scale;
    if (ui.fitted) fitView();
  }

  function fitView() {
    const scale = ui.fitScale;
    ui.view = { scale, x: ui.layout.width / 2 - canvas.clientWidth / 2 / scale, y: -4 / scale };
    ui.fitted = true;
  }

  function clampScale(scale) {
    return Math.min(MAX_SCALE, Math.max(ui.fitScale * 0.5, scale));
  }

  function zoomAround(factor, x, y) {
    const view = ui.view, scale = clampScale(view.scale * factor);
    const worldX = view.x + x / view.scale, worldY = view.y + y / view.scale;
    ui.view = { scale, x: worldX - x / scale, y: worldY - y / scale };
    ui.fitted = false;
    redraw();
  }

  // ------------------------------------------------------------ drawing
  // Calls visit(x, y, width, height) in canvas pixels for each rectangle
  // that a run of bytes [start, start + length) of a tile covers.
  function pieces(tileLeft, tileTop, start, length, visit) {
    const scale = ui.view.scale, rowPx = ROW_HEIGHT * scale, gap = rowPx >= 6 ? 1 : 0;
    const end = start + Math.max(length, 1);
    const first = Math.floor(start / ROW_BYTES), last = Math.floor((end - 1) / ROW_BYTES);
    if (first === last) {
      visit(tileLeft + (start - first * ROW_BYTES) * scale, tileTop + first * rowPx,
            Math.max(length * scale, 1), rowPx - gap);
      return;
    }
    visit(tileLeft + (start - first * ROW_BYTES) * scale, tileTop + first * rowPx,
          ((first + 1) * ROW_BYTES - start) * scale, rowPx - gap);
    if (last > first + 1) visit(tileLeft, tileTop + (first + 1) * rowPx, ROW_BYTES * scale, (last - first - 1) * rowPx - gap);
    visit(tileLeft, tileTop + last * rowPx, (end - last * ROW_BYTES) * scale, rowPx - gap);
  }

  function firstBlockFrom(zone, offset) {
    let low = 0, high = zone.blocks.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      const block = zone.blocks[middle];
      if (block.offset + block.span <= offset) low = middle + 1; else high = middle;
    }
    return low;
  }

  let frameRequested = false;
  function redraw() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(() => { frameRequested = false; draw(); });
  }

  function draw() {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, width, height);
    const { scale, x: viewX, y: viewY } = ui.view;
    const rowPx = ROW_HEIGHT * scale;
    const batches = new Map();
    const fill = (colour) => (x, y, w, h) => {
      let list = batches.get(colour);
      if (!list) batches.set(colour, (list = []));
      list.push(x, y, w, h);
    };
    const outlines = [];
    const outline = (colour, lineWidth, dash) => (x, y, w, h) => outlines.push([colour, lineWidth, dash, x, y, w, h]);
    const labels = [];
    const drawn = { zones: 0, blocks: 0, appeared: 0, gone: 0, stale: 0, dimmed: 0 };
    const separator = fill("#ffffff");

    for (const tile of ui.layout.placed) {
      const zone = tile.zone;
      const left = (tile.x - viewX) * scale, top = (tile.y - viewY) * scale;
      const tileWidth = ROW_BYTES * scale, tileHeight = zone.rows * rowPx;
      if (left > width || left + tileWidth < 0 || top - LABEL_PX > height || top + tileHeight < 0) continue;
      drawn.zones++;
      const firstRow = Math.max(0, Math.floor(-top / rowPx));
      const lastRow = Math.min(zone.rows - 1, Math.floor((height - top) / rowPx));
      const fromByte = firstRow * ROW_BYTES, toByte = (lastRow + 1) * ROW_BYTES;
      if (fromByte < HEADER) pieces(left, top, 0, HEADER, fill(COLOURS.zoneHeader));
      for (let i = firstBlockFrom(zone, fromByte); i < zone.blocks.length; i++) {
        const block = zone.blocks[i];
        if (block.offset >= toByte) break;
        drawn.blocks++;
        const shown = matches(block);
        let body, head;
        if (!shown) { body = COLOURS.dim; head = COLOURS.dimHeader; drawn.dimmed++; }
        else if (ui.bySite && block.allocated) { body = head = siteColour(block.site); }
        else if (block.allocated) { body = COLOURS.allocated; head = COLOURS.allocatedHeader; }
        else { body = COLOURS.free; head = COLOURS.freeHeader; }
        pieces(left, top, block.offset, block.span, fill(body));
        if (HEADER * scale >= 3) pieces(left, top, block.offset, HEADER, fill(head));
        if (block.span * scale >= 4) pieces(left, top, block.offset, 1 / scale, separator);
        for (const offset of block.stale) {
          pieces(left, top, block.offset + HEADER + offset, HEADER, fill(COLOURS.stale));
          drawn.stale++;
        }
        if (block.appeared) {
          pieces(left, top, block.offset, block.span, outline(COLOURS.appeared, 2, null));
          drawn.appeared++;
        }
        if (block === ui.selected) pieces(left, top, block.offset, block.span, outline(COLOURS.selected, 3, null));
        if (block === ui.hover) pieces(left, top, block.offset, block.span, outline(COLOURS.hover, 1.5, null));
        if (rowPx >= 14 && block.span * scale >= 40) {
          const text = block.allocated ? String(block.size) : "free " + block.size;
          let widest = null;
          pieces(left, top, block.offset, block.span, (x, y, w, h) => {
            if (!widest || w > widest[2]) widest = [x, y, w, h];
          });
          if (widest[2] >= text.length * 7 + 8) {
            labels.push([text, widest[0] + widest[2] / 2, widest[1] + widest[3] / 2 + 4,
                         shown && (block.allocated) ? "#ffffff" : "#1d3d17", "center"]);
          }
        }
      }
      for (const entry of zone.gone) {
        if (entry.offset + HEADER + entry.size <= fromByte || entry.offset >= toByte) continue;
        pieces(left, top, entry.offset, HEADER + entry.size, outline(COLOURS.gone, 2, [4, 3]));
        drawn.gone++;
      }
      if (tileWidth >= 90) {
        const name = zone.kind + " zone " + (zone.address === null ? "(address not in the dump)" : hex(zone.address)) +
          ", " + byteText(zone.size) + ", " + plural(zone.blocks.length, "block");
        labels.push([name, left, top - 5, zone === (ui.selected && ui.selected.zone) ? "#000" : "#333", "left", tileWidth]);
      }
    }
    for (const [colour, list] of batches) {
      context.fillStyle = colour;
      context.beginPath();
      for (let i = 0; i < list.length; i += 4) context.rect(list[i], list[i + 1], list[i + 2], list[i + 3]);
      context.fill();
    }
    for (const [colour, lineWidth, dash, x, y, w, h] of outlines) {
      context.strokeStyle = colour;
      context.lineWidth = lineWidth;
      context.setLineDash(dash || []);
      context.strokeRect(x + lineWidth / 2, y + lineWidth / 2, Math.max(w - lineWidth, 1), Math.max(h - lineWidth, 1));
    }
    context.setLineDash([]);
    context.font = "11px DejaVu Sans, Verdana, Arial, sans-serif";
    for (const [text, x, y, colour, align, clip] of labels) {
      context.fillStyle = colour;
      context.textAlign = align;
      if (clip) {
        context.save();
        context.beginPath();
        context.rect(x, y - 12, clip, 16);
        context.clip();
        context.fillText(text, x, y);
        context.restore();
      } else {
        context.fillText(text, x, y);
      }
    }
    ui.drawn = drawn;
    updateLegend();
  }

  // ------------------------------------------------------------ hit testing
  function hit(x, y) {
    if (!ui.layout) return null;
    const view = ui.view, worldX = view.x + x / view.scale, worldY = view.y + y / view.scale;
    for (const tile of ui.layout.placed) {
      if (worldX < tile.x || worldX >= tile.x + ROW_BYTES || worldY < tile.y || worldY >= tile.y + tile.height) continue;
      const zone = tile.zone;
      const offset = Math.floor((worldY - tile.y) / ROW_HEIGHT) * ROW_BYTES + Math.floor(worldX - tile.x);
      if (offset >= zone.size) return null;
      if (offset < HEADER) return { zone, block: null };
      const index = firstBlockFrom(zone, offset + 1);
      return { zone, block: zone.blocks[index] || null };
    }
    return null;
  }

  function find(address) {
    for (const zone of dumpAt(ui.dump).zones) {
      if (zone.address === null || address < zone.address || address >= zone.address + zone.size) continue;
      const offset = address - zone.address;
      if (offset < HEADER) return { zone, block: null };
      return { zone, block: zone.blocks[firstBlockFrom(zone, offset + 1)] || null };
    }
    return null;
  }

  function tileOf(zone) {
    return ui.layout.placed.find((tile) => tile.zone === zone) || null;
  }

  // The centre of the block's widest piece, in canvas pixels.
  function centreOf(block) {
    const tile = tileOf(block.zone);
    if (!tile) return null;
    const view = ui.view;
    let widest = null;
    pieces((tile.x - view.x) * view.scale, (tile.y - view.y) * view.scale, block.offset, block.span,
           (x, y, w, h) => { if (!widest || w * h > widest[2] * widest[3]) widest = [x, y, w, h]; });
    return { x: widest[0] + widest[2] / 2, y: widest[1] + widest[3] / 2 };
  }

  function zoomTo(block) {
    const tile = tileOf(block.zone);
    if (!tile) return;
    const wanted = canvas.clientWidth * 0.12 / Math.min(block.span, ROW_BYTES);
    const scale = clampScale(Math.max(ui.view.scale, Math.min(wanted, 8)));
    const start = block.offset, row = Math.floor(start / ROW_BYTES);
    const worldX = tile.x + Math.min(start - row * ROW_BYTES + Math.min(block.span, ROW_BYTES) / 2, ROW_BYTES);
    const worldY = tile.y + (row + 0.5) * ROW_HEIGHT;
    ui.view = { scale, x: worldX - canvas.clientWidth / 2 / scale, y: worldY - canvas.clientHeight / 2 / scale };
    ui.fitted = false;
    redraw();
  }

  // ------------------------------------------------------------ details
  function bytesText(block) {
    const data = block.bytes;
    const lines = [];
    for (let i = 0; i < data.length; i += 32) {
      const chunk = data.slice(i, i + 32);
      const cells = chunk.match(/../g);
      const ascii = cells.map((c) => { const v = parseInt(c, 16); return v >= 32 && v < 127 ? String.fromCharCode(v) : "."; }).join("");
      lines.push(cells.join(" ").padEnd(47) + "  " + ascii);
    }
    return lines.join("\n");
  }

  function details(target) {
    const panel = $("details");
    if (!target) {
      panel.innerHTML = "<h2>No block under the pointer</h2><p>Point at a block to see it here; click to pin it.</p>";
      return;
    }
    const zone = target.zone;
    const where = zone.kind + " zone " + (zone.address === null ? "(address not in the dump)" : hex(zone.address)) +
      ", " + count(zone.size) + " bytes";
    if (!target.block) {
      panel.innerHTML = "<h2>zone header</h2><dl><dt>zone</dt><dd>" + escapeHtml(where) + "</dd><dt>size</dt><dd>" +
        HEADER + " bytes</dd><dt>blocks</dt><dd>" + count(zone.blocks.length) + "</dd></dl>";
      return;
    }
    const block = target.block;
    const rows = [];
    const row = (name, value) => rows.push("<dt>" + name + "</dt><dd>" + value + "</dd>");
    row("address", block.payload === null ? "not in the dump" :
        escapeHtml(hex(block.payload)) + " (header at " + escapeHtml(hex(block.payload - HEADER)) + ")");
    row("size", count(block.size) + " bytes (" + count(block.span) + " with its header)");
    row("state", block.allocated ? "allocated" : "free");
    row("zone", escapeHtml(where) + "; block " + count(block.index + 1) + " of " + count(zone.blocks.length) +
        ", at offset " + count(block.offset));
    if (block.appeared) row("change", '<span class="mark" style="color:' + COLOURS.appeared + '">appeared since the previous dump</span>');
    if (block.stale.length) row("inside", plural(block.stale.length, "stale header") + " of merged blocks");
    const raw = dumpAt(ui.dump).raw;
    if (block.bytes !== null) {
      const shown = block.bytes.length / 2;
      row("first bytes", (shown < block.size ? "first " + count(shown) + " of " + count(block.size) : "all " + count(shown)) +
          '<pre class="bytes">' + escapeHtml(bytesText(block)) + "</pre>");
    } else {
      row("contents", raw.contents ? "not in the dump for this block" : "not in the dump");
    }
    if (block.site >= 0) {
      const frames = DATA.sites[block.site].map((frame) =>
        escapeHtml((DATA.symbols[frame] ? DATA.symbols[frame] + "  " : "") + frame));
      row("allocated at", '<pre class="site">' + frames.join("\n") + "</pre>");
    } else if (block.allocated) {
      row("allocated at", raw.sites ? "no site recorded for this block" :
          "not recorded (the dump has no sites: run the program with ZU_MALLOC_SITES=1)");
    }
    panel.innerHTML = "<h2>" + (block.allocated ? "allocated" : "free") + " block</h2><dl>" + rows.join("") + "</dl>";
  }

  function showDetails() {
    const target = ui.hover ? { zone: ui.hover.zone, block: ui.hover } : ui.hoverZone ? { zone: ui.hoverZone, block: null } :
      ui.selected ? { zone: ui.selected.zone, block: ui.selected } : null;
    details(target);
  }

  // ------------------------------------------------------------ summary, timeline, legend
  function summary() {
    const raw = dumpAt(ui.dump).raw;
    const head = "<tr><th>class</th><th>zones</th><th>blocks</th><th>allocated</th><th>free</th><th>live bytes</th>" +
      "<th>free bytes</th><th>mapped bytes</th><th>largest free block</th><th>fragmentation</th></tr>";
    const line = (name, f, total) => "<tr" + (total ? ' class="total"' : "") + "><td>" + name + "</td><td>" + count(f.zones) +
      "</td><td>" + count(f.blocks) + "</td><td>" + count(f.allocated) + "</td><td>" + count(f.free) + "</td><td>" +
      count(f.live_bytes) + "</td><td>" + count(f.free_bytes) + "</td><td>" + count(f.mapped_bytes) + "</td><td>" +
      count(f.largest_free) + "</td><td>" + (total ? "" : (100 * f.fragmentation).toFixed(1) + "%") + "</td></tr>";
    $("summary-table").innerHTML = head + CLASSES.map((kind) => line(kind, raw.summary.classes[kind], false)).join("") +
      line("all", raw.summary.total, true);
    const total = raw.summary.total;
    $("summary-note").textContent = byteText(total.live_bytes) + " live in " + byteText(total.mapped_bytes) + " mapped (" +
      (total.mapped_bytes ? (100 * total.live_bytes / total.mapped_bytes).toFixed(1) : "0.0") + "%); headers take " +
      byteText(total.header_bytes) + ". Fragmentation: the share of a class's free bytes outside its largest free block.";
    const meta = raw.meta || {};
    const parts = [];
    if (raw.title) parts.push(raw.title);
    if (meta.seq !== undefined) parts.push("seq " + meta.seq);
    if (meta.calls !== undefined) parts.push(count(meta.calls) + " calls");
    if (meta.time !== undefined) parts.push(new Date(meta.time * 1000).toISOString().replace("T", " ").replace("Z", " UTC"));
    if (meta.pid !== undefined) parts.push("pid " + meta.pid);
    $("dump-caption").textContent = (DATA.dumps.length > 1 ? "dump " + (ui.dump + 1) + " of " + DATA.dumps.length + ": " : "") +
      parts.join(", ");
  }

  function timeline() {
    const n = DATA.dumps.length;
    if (n < 2) return;
    $("timeline").hidden = false;
    const slider = $("slider");
    slider.max = String(n - 1);
    slider.value = String(ui.dump);
    const raw = DATA.dumps[ui.dump];
    $("timeline-label").textContent = "dump " + (ui.dump + 1) + " of " + n;
    const c = raw.changes;
    $("changes").innerHTML = c ? "Since dump " + ui.dump + ': <span class="mark" style="color:' + COLOURS.appeared + '">' +
      plural(c.appeared, "block") + " appeared</span> (" + byteText(c.appeared_bytes) + '), <span class="mark" style="color:' +
      COLOURS.gone + '">' + plural(c.disappeared, "block") + " disappeared</span> (" + byteText(c.disappeared_bytes) + ")." +
      (ui.drawn.gone < c.disappeared ? " Outlined where they were, except in zones that are gone." : " Outlined where they were.")
      : "The first dump of the series: the next ones mark what changed since the one before.";
    plot();
  }

  function plot() {
    const svg = $("plot"), width = 640, height = 96, left = 70, right = 10, top = 8, bottom = 18;
    const n = DATA.dumps.length;
    const live = DATA.dumps.map((d) => d.summary.total.live_bytes), mapped = DATA.dumps.map((d) => d.summary.total.mapped_bytes);
    const most = Math.max(1, ...mapped, ...live);
    const x = (i) => left + (width - left - right) * (n === 1 ? 0.5 : i / (n - 1));
    const y = (v) => top + (height - top - bottom) * (1 - v / most);
    const line = (values, colour) => '<polyline fill="none" stroke="' + colour + '" stroke-width="2" points="' +
      values.map((v, i) => x(i).toFixed(1) + "," + y(v).toFixed(1)).join(" ") + '"/>';
    svg.innerHTML = '<rect x="0" y="0" width="' + width + '" height="' + height + '" fill="#fafafa"/>' +
      '<text x="4" y="' + (top + 8) + '" font-size="10">' + escapeHtml(byteText(most)) + "</text>" +
      '<text x="4" y="' + (height - bottom) + '" font-size="10">0</text>' +
      line(mapped, "#888888") + line(live, COLOURS.allocated) +
      '<line x1="' + x(ui.dump) + '" x2="' + x(ui.dump) + '" y1="' + top + '" y2="' + (height - bottom) + '" stroke="' +
      COLOURS.appeared + '" stroke-width="1.5"/>' +
      '<text x="' + left + '" y="' + (height - 4) + '" font-size="10" fill="#888888">mapped bytes</text>' +
      '<text x="' + (left + 90) + '" y="' + (height - 4) + '" font-size="10" fill="' + COLOURS.allocated + '">live bytes</text>' +
      '<text x="' + (left + 160) + '" y="' + (height - 4) + '" font-size="10">over the ' + n + " dumps; click to go to one</text>";
    svg.onclick = (event) => {
      const box = svg.getBoundingClientRect();
      const i = Math.round((event.clientX - box.left - left) / (width - left - right) * (n - 1));
      setDump(Math.max(0, Math.min(n - 1, i)));
    };
  }

  let legendItems = [];
  function updateLegend() {
    const items = [];
    const add = (colour, text, dashed) => items.push([colour, text, dashed]);
    const drawn = ui.drawn;
    const blocks = ui.layout.placed.flatMap((tile) => tile.zone.blocks);
    if (ui.bySite) {
      const counts = new Map();
      for (const block of blocks) if (block.allocated) counts.set(block.site, (counts.get(block.site) || 0) + 1);
      const sites = [...counts].sort((a, b) => b[1] - a[1]);
      for (const [site, n] of sites.slice(0, 12)) add(siteColour(site), siteName(site) + " (" + count(n) + ")");
      if (sites.length > 12) add("#ffffff", "and " + (sites.length - 12) + " more sites");
    } else if (blocks.some((b) => b.allocated)) add(COLOURS.allocated, "allocated block");
    if (blocks.some((b) => !b.allocated)) add(COLOURS.free, "free block");
    if (ui.layout.placed.length) add(COLOURS.zoneHeader, "zone header");
    if (blocks.length && HEADER * ui.view.scale >= 3) add(COLOURS.allocatedHeader, "block header");
    if (drawn.stale) add(COLOURS.stale, "stale header inside a free block");
    if (drawn.appeared) add(COLOURS.appeared, "appeared since the previous dump", false);
    if (drawn.gone) add(COLOURS.gone, "disappeared since the previous dump", true);
    if (drawn.dimmed) add(COLOURS.dim, "left out by the filters or the search");
    if (ui.selected) add(COLOURS.selected, "pinned block");
    const text = items.map((item) => item[1]).join("|");
    if (text === legendItems.map((item) => item[1]).join("|") && ui.bySite === legendItems.bySite) return;
    legendItems = items;
    legendItems.bySite = ui.bySite;
    $("legend").innerHTML = items.map(([colour, label, dashed]) => {
      const style = dashed === undefined ? "background:" + colour : "border:2px " + (dashed ? "dashed " : "solid ") + colour + ";width:8px;height:8px";
      return '<span class="item"><span class="swatch" style="' + style + '"></span>' + escapeHtml(label) + "</span>";
    }).join("");
  }

  function message(text) {
    $("message").textContent = text;
  }

  function filterMessage() {
    const blocks = ui.layout.placed.flatMap((tile) => tile.zone.blocks);
    const shown = blocks.filter(matches);
    const filtered = ui.states.size < 2 || ui.minSize > 0 || ui.maxSize < Infinity || ui.classes.size < 3;
    if (filtered && !ui.siteSet) {
      message(count(shown.length) + " of " + plural(blocks.length, "block") + " in " + plural(ui.layout.placed.length, "zone") +
        " match the filters (" + byteText(shown.reduce((s, b) => s + b.size, 0)) + ").");
    }
  }

  // ------------------------------------------------------------ controls
  function readControls() {
    ui.classes = new Set([...document.querySelectorAll('input[name="class"]:checked')].map((e) => e.value));
    ui.states = new Set([...document.querySelectorAll('input[name="state"]:checked')].map((e) => e.value));
    const low = $("min-size").value, high = $("max-size").value;
    ui.minSize = low === "" ? 0 : Number(low);
    ui.maxSize = high === "" ? Infinity : Number(high);
    ui.bySite = $("by-site").checked;
    const fitted = ui.fitted;
    layout();
    if (fitted) fitView();
    filterMessage();
    redraw();
  }

  function setDump(index) {
    index = Math.max(0, Math.min(DATA.dumps.length - 1, index));
    const selected = ui.selected && ui.selected.payload;
    ui.dump = index;
    ui.hover = null;
    ui.hoverZone = null;
    const fitted = ui.fitted, view = ui.view;
    layout();
    if (!fitted) ui.view = view;
    ui.selected = null;
    if (selected) {
      const found = find(selected);
      if (found && found.block && found.block.payload === selected) ui.selected = found.block;
    }
    if (ui.siteText !== null) applySiteSearch(ui.siteText);
    summary();
    draw();
    timeline();
    showDetails();
  }

  function applySiteSearch(text) {
    const wanted = text.toLowerCase();
    ui.siteText = text;
    ui.siteSet = new Set();
    DATA.sites.forEach((frames, index) => {
      if (frames.some((frame) => frame.includes(wanted) || (DATA.symbols[frame] || "").toLowerCase().includes(wanted))) ui.siteSet.add(index);
    });
  }

  function search(text) {
    text = String(text).trim();
    $("search").value = text;
    ui.siteText = null;
    ui.siteSet = null;
    let result;
    if (text === "") {
      result = { kind: "none" };
      message("");
    } else if (/^0x[0-9a-f]+$/i.test(text)) {
      const address = parseInt(text, 16);
      const found = find(address);
      if (found && found.block) {
        if (!ui.classes.has(found.zone.kind)) {
          document.querySelector('input[name="class"][value="' + found.zone.kind + '"]').checked = true;
          readControls();
        }
        ui.selected = found.block;
        const block = found.block, inside = address - block.payload;
        message(text + " is " + (inside < 0 ? "in the header of" : inside === 0 ? "the address of" : "inside") + " the " +
          (block.allocated ? "allocated" : "free") + " block at " + hex(block.payload) + " (" + plural(block.size, "byte") +
          ") of the " + found.zone.kind + " zone at " + hex(found.zone.address) + ".");
        zoomTo(block);
        result = { kind: "address", found: hex(block.payload), zone: hex(found.zone.address) };
      } else if (found) {
        message(text + " is in the header of the " + found.zone.kind + " zone at " + hex(found.zone.address) + ".");
        result = { kind: "address", found: null, zone: hex(found.zone.address) };
      } else {
        message("No zone of this dump holds " + text + ".");
        result = { kind: "address", found: null, zone: null };
      }
    } else {
      applySiteSearch(text);
      const blocks = ui.layout.placed.flatMap((tile) => tile.zone.blocks).filter((b) => ui.siteSet.has(b.site));
      const bytes = blocks.reduce((s, b) => s + b.size, 0);
      if (!dumpAt(ui.dump).raw.sites) message("This dump records no allocation sites (run the program with ZU_MALLOC_SITES=1).");
      else message(plural(blocks.length, "block") + " (" + byteText(bytes) + ") allocated from " +
        plural(ui.siteSet.size, "site") + " matching \u201c" + text + "\u201d.");
      ui.selected = blocks[0] || null;
      result = { kind: "site", sites: ui.siteSet.size, blocks: blocks.length, addresses: blocks.map((b) => hex(b.payload)) };
    }
    ui.search = result;
    redraw();
    showDetails();
    return result;
  }

  // ------------------------------------------------------------ events
  let drag = null;
  canvas.addEventListener("mousedown", (event) => {
    drag = { x: event.clientX, y: event.clientY, view: { ...ui.view }, moved: false };
  });
  window.addEventListener("mouseup", (event) => {
    if (drag && !drag.moved && event.target === canvas) {
      ui.selected = ui.hover;
      showDetails();
      redraw();
    }
    drag = null;
  });
  canvas.addEventListener("mousemove", (event) => {
    const box = canvas.getBoundingClientRect();
    if (drag && (Math.abs(event.clientX - drag.x) + Math.abs(event.clientY - drag.y) > 3 || drag.moved)) {
      drag.moved = true;
      ui.view = { scale: drag.view.scale, x: drag.view.x - (event.clientX - drag.x) / drag.view.scale,
                  y: drag.view.y - (event.clientY - drag.y) / drag.view.scale };
      ui.fitted = false;
      redraw();
      return;
    }
    const target = hit(event.clientX - box.left, event.clientY - box.top);
    const block = target ? target.block : null, zone = target && !target.block ? target.zone : null;
    if (block !== ui.hover || zone !== ui.hoverZone) {
      ui.hover = block;
      ui.hoverZone = zone;
      showDetails();
      redraw();
    }
  });
  canvas.addEventListener("mouseleave", () => {
    ui.hover = null;
    ui.hoverZone = null;
    showDetails();
    redraw();
  });
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const box = canvas.getBoundingClientRect();
    zoomAround(Math.exp(-event.deltaY * 0.0015), event.clientX - box.left, event.clientY - box.top);
  }, { passive: false });
  canvas.addEventListener("dblclick", (event) => {
    const box = canvas.getBoundingClientRect();
    zoomAround(2, event.clientX - box.left, event.clientY - box.top);
  });
  document.addEventListener("keydown", (event) => {
    if (event.target instanceof HTMLInputElement && event.target.type !== "checkbox" && event.target.type !== "range") return;
    if (event.key === "+" || event.key === "=") zoomAround(1.5, canvas.clientWidth / 2, canvas.clientHeight / 2);
    else if (event.key === "-") zoomAround(1 / 1.5, canvas.clientWidth / 2, canvas.clientHeight / 2);
    else if (event.key === "0") { fitView(); redraw(); }
    else if (event.target !== $("slider") && event.key === "ArrowLeft") setDump(ui.dump - 1);
    else if (event.target !== $("slider") && event.key === "ArrowRight") setDump(ui.dump + 1);
  });
  for (const element of document.querySelectorAll("#controls input[type=checkbox], #min-size, #max-size")) {
    element.addEventListener("change", readControls);
  }
  $("search-form").addEventListener("submit", (event) => { event.preventDefault(); search($("search").value); });
  $("fit").addEventListener("click", () => { fitView(); redraw(); });
  $("zoom-in").addEventListener("click", () => zoomAround(1.5, canvas.clientWidth / 2, canvas.clientHeight / 2));
  $("zoom-out").addEventListener("click", () => zoomAround(1 / 1.5, canvas.clientWidth / 2, canvas.clientHeight / 2));
  $("slider").addEventListener("input", () => setDump(Number($("slider").value)));
  $("previous").addEventListener("click", () => setDump(ui.dump - 1));
  $("next").addEventListener("click", () => setDump(ui.dump + 1));
  function sizeCanvas() {
    const box = $("map-box");
    box.style.height = Math.max(360, window.innerHeight - (box.getBoundingClientRect().top + window.scrollY) - 60) + "px";
  }
  window.addEventListener("resize", () => { sizeCanvas(); layout(); draw(); });

  // ------------------------------------------------------------ start
  $("title").textContent = DATA.title;
  summary();
  if (DATA.dumps.length > 1) $("timeline").hidden = false;
  sizeCanvas();
  layout();
  draw();
  timeline();
  showDetails();

  const blockRecord = (block) => ({
    address: hex(block.payload), size: block.size, state: block.allocated ? "allocated" : "free",
    zone: hex(block.zone.address), class: block.zone.kind, matches: matches(block), appeared: block.appeared,
    site: block.site >= 0 ? siteName(block.site) : null,
  });
  window.heapmap = {
    ready: true,
    version: DATA.version,
    // What the page shows now: the dump, the zones and blocks laid out (all
    // that the class filter keeps) and those painted in the last frame.
    state() {
      const blocks = ui.layout.placed.flatMap((tile) => tile.zone.blocks);
      const shown = blocks.filter(matches);
      const raw = dumpAt(ui.dump).raw;
      return {
        dump: ui.dump, dumps: DATA.dumps.length, meta: raw.meta, title: DATA.title,
        zones: ui.layout.placed.length, blocks: blocks.length,
        zoneAddresses: ui.layout.placed.map((tile) => hex(tile.zone.address)),
        drawn: { ...ui.drawn },
        matching: shown.length, matchingBytes: shown.reduce((s, b) => s + b.size, 0),
        filter: { classes: [...ui.classes], states: [...ui.states], minSize: ui.minSize,
                  maxSize: ui.maxSize === Infinity ? null : ui.maxSize, site: ui.siteText },
        search: ui.search, selected: ui.selected ? hex(ui.selected.payload) : null,
        hovered: ui.hover ? hex(ui.hover.payload) : null,
        details: $("details").innerText, message: $("message").textContent,
        legend: legendItems.map((item) => item[1]), changes: raw.changes || null,
        changesText: $("changes").textContent,
        view: { ...ui.view, fit: ui.fitted, fitScale: ui.fitScale, columns: ui.layout.columns },
        bySite: ui.bySite,
      };
    },
    blocks() { return ui.layout.placed.flatMap((tile) => tile.zone.blocks.map(blockRecord)); },
    // Sets the controls as a user would and lets their handlers run.
    setFilter(filter) {
      const set = (name, values) => document.querySelectorAll('input[name="' + name + '"]').forEach((e) => { e.checked = values.includes(e.value); });
      if (filter.classes) set("class", filter.classes);
      if (filter.states) set("state", filter.states);
      if ("minSize" in filter) $("min-size").value = filter.minSize === null ? "" : String(filter.minSize);
      if ("maxSize" in filter) $("max-size").value = filter.maxSize === null ? "" : String(filter.maxSize);
      readControls();
      draw();
      return this.state().filter;
    },
    search(text) {
      $("search").value = text;
      $("search-form").requestSubmit();
      draw();
      return ui.search;
    },
    // x, y in the page's client coordinates, as mouse events give them.
    blockAt(x, y) {
      const box = canvas.getBoundingClientRect();
      const target = hit(x - box.left, y - box.top);
      return target && target.block ? blockRecord(target.block) : null;
    },
    screenOf(address) {
      const found = find(parseInt(address, 16));
      if (!found || !found.block) return null;
      const centre = centreOf(found.block);
      if (!centre) return null;
      const box = canvas.getBoundingClientRect();
      if (centre.x < 0 || centre.y < 0 || centre.x > box.width || centre.y > box.height) return null;
      return { x: box.left + centre.x, y: box.top + centre.y };
    },
    setDump(index) {
      $("slider").value = String(index);
      $("slider").dispatchEvent(new Event("input"));
      return ui.dump;
    },
    zoomTo(address) {
      const found = find(parseInt(address, 16));
      if (found && found.block) { zoomTo(found.block); draw(); }
      return ui.view.scale;
    },
    // Shows one zone across the whole width of the map.
    zoomToZone(address) {
      const zone = dumpAt(ui.dump).zones.find((z) => z.address === parseInt(address, 16));
      const tile = zone && tileOf(zone);
      if (!tile) return null;
      const scale = clampScale(canvas.clientWidth * 0.96 / ROW_BYTES);
      ui.view = { scale, x: tile.x - canvas.clientWidth * 0.02 / scale, y: tile.y - (LABEL_PX + 4) / scale };
      ui.fitted = false;
      draw();
      return scale;
    },
    fit() { fitView(); draw(); return ui.view.scale; },
    setColourBySite(on) { $("by-site").checked = !!on; readControls(); draw(); return ui.bySite; },
    draw() { draw(); return { ...ui.drawn }; },
  };
})();
