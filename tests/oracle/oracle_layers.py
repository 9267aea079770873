"""Reference layers of PSD documents from psd-tools: each layer record's
properties (from the layer info, else the first Lr16/Lr32 block), and for
the non-empty layers of grey, duotone, indexed, RGB, CMYK and Lab documents
the layer's pixels and user mask as files of raw bytes.

  psd_oracle.py layers OUTDIR FILE...

For each file, after a line `file PATH` (or `error MESSAGE`):
  document MODE DEPTH
  layer I TOP LEFT BOTTOM RIGHT OPACITY CLIPPING BLENDKEY NAMEHEX
  codes I C,C,...                    each channel's compression word
  pixels I PATH                      RGBA bytes, layer width x height
  mask I DEFAULT PATH                grey bytes of the user mask over the
                                     layer's bounds
The channels are decoded by psd-tools, one per channel identifier, at the
layer's bounds (the mask rectangle for the user mask), and brought to 8 bits:
16-bit samples as v * 255 // 65535, 32-bit floats clamped to 0..1, times 255,
rounded to nearest (NaN 0). CMYK goes through Pillow's conversion of the ink
values (the file stores 255 - ink), Lab through LittleCMS (Pillow's ImageCms,
its Lab D50 to sRGB, relative colorimetric), indexed through the colour table;
duotone is grey.
"""
import os

import numpy as np
from PIL import Image

MODE_INDEXED, MODE_GREY, MODE_RGB, MODE_CMYK, MODE_DUOTONE, MODE_LAB = 2, 1, 3, 4, 8, 9
DECODED = (MODE_GREY, MODE_INDEXED, MODE_RGB, MODE_CMYK, MODE_DUOTONE, MODE_LAB)
USER_MASK, TRANSPARENCY = -2, -1


def channel_planes(record, channels, depth, version):
    """Decoded channel data by identifier, as (height, width) arrays."""
    planes = {}
    for info, data in zip(record.channel_info, channels):
        cid = int(info.id)
        if cid < USER_MASK:  # the real user mask and others are not delivered
            continue
        if cid == USER_MASK and record.mask_data is not None:
            m = record.mask_data
            top, left, bottom, right = m.top, m.left, m.bottom, m.right
        else:
            top, left, bottom, right = record.top, record.left, record.bottom, record.right
        width, height = right - left, bottom - top
        if width <= 0 or height <= 0:
            continue
        raw = data.get_data(width, height, depth, version)
        planes[cid] = as_8bit(raw, depth, width * height).reshape(height, width)
    return planes


def as_8bit(raw, depth, count):
    if depth == 16:
        v = np.frombuffer(raw, dtype=">u2")[:count].astype(np.uint32)
        return (v * 255 // 65535).astype(np.uint8)
    if depth == 32:
        v = np.frombuffer(raw, dtype=">f4")[:count].astype(np.float64)
        v = np.nan_to_num(v, nan=0.0)
        return np.floor(np.clip(v, 0.0, 1.0) * 255 + 0.5).astype(np.uint8)
    return np.frombuffer(raw, dtype=np.uint8)[:count]


def convert_lab(planes, width, height):
    from PIL import ImageCms
    lab = np.dstack([planes.get(0, np.zeros((height, width), np.uint8)),
                     planes.get(1, np.full((height, width), 128, np.uint8)),
                     planes.get(2, np.full((height, width), 128, np.uint8))]).copy()
    # The file stores a and b with 128 as zero; Pillow's LAB has them signed.
    lab[:, :, 1:] ^= 0x80
    image = Image.frombytes("LAB", (width, height), lab.tobytes())
    transform = ImageCms.buildTransform(
        ImageCms.createProfile("LAB"), ImageCms.createProfile("sRGB"), "LAB", "RGB",
        renderingIntent=ImageCms.INTENT_RELATIVE_COLORIMETRIC,
        flags=ImageCms.FLAGS["NOTPRECALC"])
    return np.asarray(ImageCms.applyTransform(image, transform))


def layer_rgba(mode, planes, width, height, table):
    zeros = np.zeros((height, width), dtype=np.uint8)
    if mode in (MODE_GREY, MODE_DUOTONE):
        grey = planes.get(0, zeros)
        red = green = blue = grey
    elif mode == MODE_INDEXED:
        index = planes.get(0, zeros).astype(np.int64)
        red, green, blue = (table[k * 256:(k + 1) * 256][index] for k in range(3))
    elif mode == MODE_LAB:
        rgb = convert_lab(planes, width, height)
        red, green, blue = rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2]
    elif mode == MODE_RGB:
        red, green, blue = (planes.get(i, zeros) for i in range(3))
    else:
        # Missing ink planes carry no ink.
        inks = [Image.fromarray(255 - planes.get(i, np.full((height, width), 255, np.uint8)))
                for i in range(4)]
        rgb = np.asarray(Image.merge("CMYK", inks).convert("RGB"))
        red, green, blue = rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2]
    alpha = planes.get(TRANSPARENCY, np.full((height, width), 255, np.uint8))
    return np.dstack([red, green, blue, alpha]).astype(np.uint8)


def user_mask(record, planes, width, height):
    """The mask over the layer's bounds: its default colour, with the mask
    channel pasted where its rectangle lies, in document coordinates."""
    m = record.mask_data
    canvas = np.full((height, width), m.background_color, dtype=np.uint8)
    channel = planes.get(USER_MASK)
    if channel is None:
        return canvas
    y0, x0 = m.top - record.top, m.left - record.left
    top, left = max(0, y0), max(0, x0)
    bottom = min(height, y0 + channel.shape[0])
    right = min(width, x0 + channel.shape[1])
    if bottom > top and right > left:
        canvas[top:bottom, left:right] = channel[top - y0:bottom - y0, left - x0:right - x0]
    return canvas


def layers(path, stem, read_psd, utf16_hex, layer_info):
    from psd_tools.constants import Tag

    psd = read_psd(path)
    h = psd.header
    mode, depth = int(h.color_mode), h.depth
    print("document", mode, depth)
    info = layer_info(psd)
    if info is None or not info.layer_records:
        return
    table = np.frombuffer(bytes(psd.color_mode_data.value[:768]).ljust(768, b"\0"), np.uint8) \
        if mode == MODE_INDEXED else None
    for index, (record, channels) in enumerate(zip(info.layer_records, info.channel_image_data)):
        name = None
        if record.tagged_blocks is not None:
            name = record.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME)
        if name is None:
            name = record.name
        key = record.blend_mode.value.decode("latin-1")
        # A Unicode name whose count includes its terminator ends in NUL,
        # where the host's field ends anyway.
        name = name.rstrip("\0")
        print("layer", index, record.top, record.left, record.bottom, record.right,
              record.opacity, int(record.clipping), key, utf16_hex(name))
        print("codes", index, ",".join(str(int(c.compression)) for c in channels) or "-")
        width, height = record.right - record.left, record.bottom - record.top
        if width <= 0 or height <= 0 or mode not in DECODED:
            continue
        planes = channel_planes(record, channels, depth, h.version)
        pixels = "%s-%d.rgba" % (stem, index)
        layer_rgba(mode, planes, width, height, table).tofile(pixels)
        print("pixels", index, pixels)
        ids = [int(c.id) for c in record.channel_info]
        if USER_MASK in ids and record.mask_data is not None:
            mask = "%s-%d.mask" % (stem, index)
            user_mask(record, planes, width, height).tofile(mask)
            print("mask", index, record.mask_data.background_color, mask)


def main(arguments, read_psd, utf16_hex, layer_info):
    if len(arguments) < 2:
        return 2
    outdir = arguments[0]
    for number, path in enumerate(arguments[1:]):
        print("file", path)
        try:
            layers(path, os.path.join(outdir, "f%d" % number), read_psd, utf16_hex, layer_info)
        except Exception as error:  # reported per file; the others go on
            print("error", repr(error).replace("\n", " "))
    return 0
