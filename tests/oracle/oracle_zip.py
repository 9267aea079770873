"""ZIP channel streams as psd-tools encodes them, with their samples.

For each case, DIR/NAME.bin holds a few bytes of padding, the stream and a
few more bytes (the channel's extent may be longer than its stream), and
DIR/NAME.raw the big-endian samples psd-tools decodes from the stream (it
checks they are the ones it encoded). One line per case on standard output:
  NAME DEPTH COMPRESSION WIDTH HEIGHT STREAM_OFFSET STREAM_LENGTH
"""
import os
import random
import struct

from psd_tools.compression import compress, decompress
from psd_tools.constants import Compression

LEAD = b"\x8bPAD\x00"
TRAIL = b"\xde\xad\xbe"


def samples(rng, depth, width, height):
    """Smooth ramps (where prediction pays) mixed with noise and extremes."""
    values = []
    for y in range(height):
        for x in range(width):
            kind = rng.randrange(4)
            if depth == 32:
                choice = [x / max(width, 1) + y, rng.uniform(-2.0, 2.0),
                          float("inf"), 1.0 - x * 1e-3][kind]
                values.append(struct.pack(">f", choice))
            else:
                top = (1 << depth) - 1
                choice = [(x * 37 + y * 11) & top, rng.randrange(top + 1), top, 0][kind]
                values.append(choice.to_bytes(depth // 8, "big"))
    return b"".join(values)


def main(directory):
    rng = random.Random(13)
    sizes = [(1, 1), (7, 1), (1, 9), (37, 5), (300, 4), (1025, 2)]
    for depth in (8, 16, 32):
        for compression in (Compression.ZIP, Compression.ZIP_WITH_PREDICTION):
            for width, height in sizes:
                raw = samples(rng, depth, width, height)
                stream = compress(raw, compression, width, height, depth)
                decoded = decompress(stream, compression, width, height, depth)
                if decoded != raw:
                    raise SystemExit("psd-tools does not decode its own stream")
                name = "zip%d-%d-%dx%d" % (depth, int(compression), width, height)
                with open(os.path.join(directory, name + ".bin"), "wb") as out:
                    out.write(LEAD + stream + TRAIL)
                with open(os.path.join(directory, name + ".raw"), "wb") as out:
                    out.write(decoded)
                print(name, depth, int(compression), width, height, len(LEAD), len(stream))
    return 0
