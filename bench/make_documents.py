#!/usr/bin/env python3
"""Writes the benchmark documents that ImageMagick cannot make quickly.

    make_documents.py layers OUT COUNT
        An 8-bit RGB document of COUNT small layers (4 x 4, raw channels with
        transparency, each named "layer N"), spread over a 1024 x 1024 canvas;
        for the record walk of `info` and `extract` over many layers.

    make_documents.py zip16 OUT SOURCE WIDTH HEIGHT
        A 16-bit RGB document of WIDTH x HEIGHT with one full-size layer whose
        four channels (transparency, red, green, blue) are stored as ZIP with
        prediction, as the common editor writes every layer of a 16-bit
        document. SOURCE holds WIDTH x HEIGHT 16-bit RGB samples, big-endian
        and interleaved (ImageMagick's `-depth 16 rgb:`); the transparency is
        a gradient from left to right. The composite is stored raw.

Both are version 1 documents with their layer records in the layer info.
"""

import struct
import sys
import zlib

RGB = 3


def header(channels, height, width, depth):
    return (b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, RGB)
            + struct.pack(">I", 0) + struct.pack(">I", 0))  # no colour data, no resources


def pascal_name(name, multiple=4):
    raw = name.encode("latin-1")[:255]
    data = bytes([len(raw)]) + raw
    return data + b"\0" * (-len(data) % multiple)


def layer_record(top, left, bottom, right, channels, name):
    """channels: list of (id, data length including the compression word)."""
    record = struct.pack(">iiiiH", top, left, bottom, right, len(channels))
    for channel_id, length in channels:
        record += struct.pack(">hI", channel_id, length)
    extra = struct.pack(">I", 0) + struct.pack(">I", 0) + pascal_name(name)
    record += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", len(extra)) + extra
    return record


def layer_section(records, channel_data, count):
    info = struct.pack(">h", count) + b"".join(records) + b"".join(channel_data)
    info += b"\0" * (-len(info) % 4)
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)  # empty global mask
    return struct.pack(">I", len(section)) + section


def many_layers(out, count):
    side = 1024
    records, data = [], []
    for i in range(count):
        top, left = (i * 37) % (side - 4), (i * 101) % (side - 4)
        planes = []
        for c in range(4):
            value = (i * 7 + c * 60) % 256 if c else 255 - i % 128
            planes.append(struct.pack(">H", 0) + bytes([value]) * 16)
        records.append(layer_record(top, left, top + 4, left + 4,
                                    [(-1, 18), (0, 18), (1, 18), (2, 18)], f"layer {i}"))
        data.append(b"".join([planes[0], planes[1], planes[2], planes[3]]))
    with open(out, "wb") as f:
        f.write(header(3, side, side, 8))
        f.write(layer_section(records, data, count))
        f.write(struct.pack(">H", 0))
        row = bytes(range(256)) * (side // 256)
        f.write(row * side * 3)


def predicted_zip(plane):
    """One 16-bit plane (rows x columns, numpy uint16) as ZIP with prediction."""
    import numpy
    differences = numpy.diff(plane.astype(numpy.int32), axis=1, prepend=0) & 0xFFFF
    return struct.pack(">H", 3) + zlib.compress(differences.astype(">u2").tobytes(), 6)


def zip16(out, source, width, height):
    import numpy
    pixels = numpy.fromfile(source, dtype=">u2")
    if pixels.size != width * height * 3:
        sys.exit(f"make_documents.py: {source} holds {pixels.size} samples, not {width * height * 3}")
    pixels = pixels.reshape(height, width, 3)
    alpha = numpy.tile((numpy.arange(width, dtype=numpy.uint32) * 65535 // max(width - 1, 1))
                       .astype(numpy.uint16), (height, 1))
    planes = [alpha] + [pixels[:, :, c] for c in range(3)]
    data = [predicted_zip(p) for p in planes]
    record = layer_record(0, 0, height, width, [(i - 1, len(d)) for i, d in enumerate(data)],
                          "zip layer")
    with open(out, "wb") as f:
        f.write(header(3, height, width, 16))
        f.write(layer_section([record], data, 1))
        f.write(struct.pack(">H", 0))
        for c in range(3):
            f.write(pixels[:, :, c].astype(">u2").tobytes())


def main(argv):
    if len(argv) == 4 and argv[1] == "layers":
        many_layers(argv[2], int(argv[3]))
    elif len(argv) == 6 and argv[1] == "zip16":
        zip16(argv[2], argv[3], int(argv[4]), int(argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
