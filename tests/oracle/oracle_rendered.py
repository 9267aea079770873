"""psd-tools' own rendering of documents from their layers, for the
renderer's corpus tests.

  psd_oracle.py rendered DUMPDIR FILE...

For each file it prints `file PATH`, then `width`, `height` and `dump PATH`:
psd-tools' composite(force=True) as 8-bit RGB put on white (its
transparency applied: c a + 255 (1 - a), rounded), three bytes a pixel; or
`error MESSAGE`.
"""
import os

import numpy
from psd_tools import PSDImage


def rendered(path, dump):
    image = PSDImage.open(path).composite(force=True)
    rgba = numpy.asarray(image.convert("RGBA")).astype(numpy.float64)
    alpha = rgba[..., 3:] / 255.0
    rgb = numpy.floor(rgba[..., :3] * alpha + 255.0 * (1 - alpha) + 0.5)
    with open(dump, "wb") as out:
        out.write(numpy.clip(rgb, 0, 255).astype(numpy.uint8).tobytes())
    return image.width, image.height


def main(arguments):
    dump_dir = arguments[0]
    for index, path in enumerate(arguments[1:]):
        print("file", path)
        try:
            dump = os.path.join(dump_dir, "rendered-%d.rgb" % index)
            width, height = rendered(path, dump)
            print("width", width)
            print("height", height)
            print("dump", dump)
        except Exception as error:  # reported, not raised: the test names the file
            print("error", repr(error).replace("\n", " "))
