"""psd-tools' reading of documents the filter wrote: what the save tests
compare with the image and layers they handed to the filter.

  psd_oracle.py saved FILE...   for each file, after a line `file PATH`:
    header CHANNELS HEIGHT WIDTH DEPTH MODE
    resolution X Y                 pixels per inch, integer parts
    composite PILMODE HEX          the flattened image as psd-tools renders
                                   it: L for bitmap (0 black, 255 white),
                                   RGB for indexed and RGB, RGBA with alpha
                                   (which psd-tools takes off a white ground)
    plane INDEX HEX                each channel of the flattened image, decoded
    layer INDEX TOP LEFT BOTTOM RIGHT OPACITY CLIPPING BLEND FLAGS NAME LEGACY
                                   BLEND is the key's four bytes, NAME the
                                   Unicode name and LEGACY the length-prefixed
                                   one, all as hex
    channel ID HEX                 each channel of that layer, decoded
  or `error MESSAGE` when psd-tools cannot read the file.
"""
import io

from psd_tools import PSDImage
from psd_tools.constants import Tag


def hex_of(data):
    return data.hex() or "-"


def utf16_hex(text):
    return text.encode("utf-16-be", "surrogatepass").hex() or "-"


def flags_byte(flags):
    out = io.BytesIO()
    flags.write(out)
    return out.getvalue()[0]


def composite(psd):
    image = psd.topil()
    mode = {"1": "L", "P": "RGB", "L": "L", "RGB": "RGB", "RGBA": "RGBA"}[image.mode]
    return mode, image.convert(mode).tobytes()


def saved(path):
    data = open(path, "rb").read()
    psd = PSDImage.open(io.BytesIO(data))
    record = psd._record
    h = record.header
    print("header", h.channels, h.height, h.width, h.depth, int(h.color_mode))
    resolution = record.image_resources.get_data(1005)
    if resolution is not None:
        print("resolution", int(resolution.horizontal) >> 16, int(resolution.vertical) >> 16)
    mode, pixels = composite(psd)
    print("composite", mode, hex_of(pixels))
    for index, plane in enumerate(record.image_data.get_data(h, split=True)):
        print("plane", index, hex_of(plane))
    info = record.layer_and_mask_information.layer_info
    if info is None or not info.layer_records:
        return
    for index, (r, channels) in enumerate(zip(info.layer_records, info.channel_image_data)):
        unicode_name = r.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME) if r.tagged_blocks else None
        print("layer", index, r.top, r.left, r.bottom, r.right, r.opacity, int(r.clipping),
              hex_of(r.blend_mode.value), flags_byte(r.flags),
              utf16_hex(unicode_name if unicode_name is not None else ""),
              hex_of(r.name.encode("macroman")))
        width, height = r.right - r.left, r.bottom - r.top
        for channel_info, channel in zip(r.channel_info, channels):
            print("channel", int(channel_info.id), hex_of(channel.get_data(width, height, h.depth, h.version)))


def main(paths):
    for path in paths:
        print("file", path)
        try:
            saved(path)
        except Exception as error:  # reported per file; the others go on
            print("error", repr(error).replace("\n", " "))
    return 0
