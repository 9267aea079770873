#!/usr/bin/python3
"""Writes the renderer's benchmark document: an 8-bit RGB document of
WIDTH x HEIGHT (default 4000 x 3000) with COUNT layers (default 100), saved
without a merged image (the version-info resource says so and the stored
composite is plain white), so that a composite load renders the layers.

    make_render_document.py OUT [COUNT [WIDTH HEIGHT]]

Layer i is a quarter of the canvas in area (WIDTH/2 x HEIGHT/2), placed on a
diagonal walk so that about a quarter of the layers cross any row; it is a
solid colour with an elliptical transparency (opaque inside, clear outside)
and a blend mode and opacity from a fixed cycle (normal, multiply, screen,
overlay, darken, lighten; opacity 255, 200, 128). Channels are PackBits, so
the file stays small (a few runs per row).
"""
import struct
import sys

MODES = [b"norm", b"mul ", b"scrn", b"over", b"dark", b"lite"]
OPACITIES = [255, 200, 128]


def runs_row(runs):
    """PackBits of a row given as (value, count) runs: repeat records of at
    most 128 bytes."""
    out = bytearray()
    for value, count in runs:
        while count > 0:
            n = min(count, 128)
            if n == 1:
                out += bytes([0, value])
            else:
                out += bytes([257 - n, value])
            count -= n
    return bytes(out)


def packbits_channel(rows):
    counts = b"".join(struct.pack(">H", len(r)) for r in rows)
    return struct.pack(">H", 1) + counts + b"".join(rows)


def layer(i, count, width, height):
    w, h = width // 2, height // 2
    left = (i * 37) % (width - w)
    top = (i * (height - h)) // max(count - 1, 1)
    colour = [(i * 53) % 256, (i * 97 + 80) % 256, (i * 151 + 160) % 256]
    alpha_rows = []
    solid = {}
    for y in range(h):
        # Inside the ellipse: |x - cx| <= half-width at this row.
        dy = (y + 0.5 - h / 2) / (h / 2)
        half = int((w / 2) * max(0.0, 1 - dy * dy) ** 0.5)
        inside = 2 * half
        outside = (w - inside) // 2
        alpha_rows.append(runs_row([(0, outside), (255, inside), (0, w - inside - outside)]))
    for k in range(3):
        solid[k] = runs_row([(colour[k], w)])
    channels = [(-1, packbits_channel(alpha_rows))]
    for k in range(3):
        channels.append((k, packbits_channel([solid[k]] * h)))
    name = b"layer %d" % i
    padded = bytes([len(name)]) + name
    padded += b"\0" * ((4 - len(padded) % 4) % 4)
    extra = struct.pack(">I", 0) + struct.pack(">I", 0) + padded
    record = struct.pack(">iiiiH", top, left, top + h, left + w, len(channels))
    for cid, data in channels:
        record += struct.pack(">hI", cid, len(data))
    record += b"8BIM" + MODES[i % len(MODES)]
    record += bytes([OPACITIES[i % len(OPACITIES)], 0, 0, 0])
    record += struct.pack(">I", len(extra)) + extra
    return record, b"".join(data for _, data in channels)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (4000, 3000)
    records, data = [], []
    for i in range(count):
        r, d = layer(i, count, width, height)
        records.append(r)
        data.append(d)
    info = struct.pack(">h", count) + b"".join(records) + b"".join(data)
    if len(info) % 2:
        info += b"\0"
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    version = struct.pack(">IBIII", 1, 0, 0, 0, 1)
    resources = b"8BIM" + struct.pack(">H", 1057) + b"\0\0" + struct.pack(">I", len(version)) + version
    if len(version) % 2:
        resources += b"\0"
    white = runs_row([(255, width)])
    composite = struct.pack(">H", 1) + struct.pack(">H", len(white)) * (3 * height) + white * (3 * height)
    with open(out, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H", 1) + b"\0" * 6)
        f.write(struct.pack(">HIIHH", 3, height, width, 8, 3))
        f.write(struct.pack(">I", 0))
        f.write(struct.pack(">I", len(resources)) + resources)
        f.write(struct.pack(">I", len(section)) + section)
        f.write(composite)


if __name__ == "__main__":
    main()
