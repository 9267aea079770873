"""The stored composite image of PSD documents, decoded by psd-tools.

  psd_oracle.py composite DUMPDIR [--cmyk-profile ICC] FILE...

For each file it prints `file PATH`, then `key value` lines (width, height,
depth, mode, channels, compression, planeBytes, planes, palette as hex for
indexed documents, converted 1 for CMYK and Lab, mergedImage 1 or 0 as the
version-info resource says the document holds a real merged image or a
placeholder, -1 without the resource) and `dump PATH`, or
`error MESSAGE`. The dump holds every channel plane as psd-tools decodes it
(samples as stored, 16-bit ones most significant byte first; 32-bit floats
as the 16-bit samples they are delivered as: clamped to 0..1, times 65535,
rounded to nearest, NaN 0), one after the other, planeBytes each; for CMYK and Lab the planes are followed by an
independent conversion of the colour channels to 8-bit sRGB, three bytes per
pixel:

  CMYK  Pillow's own CMYK to RGB conversion, or with --cmyk-profile,
        LittleCMS through Pillow's ImageCms from that profile to its built-in
        sRGB, perceptual intent;
  Lab   ImageCms from its built-in Lab (D50) to its built-in sRGB, relative
        colorimetric.

Both take 8-bit samples; 16-bit ones are reduced by v * 255 // 65535 first,
the reduction the filter applies before it converts.

A transparent document (the stored layer count negative; for 16- and 32-bit
documents, whose layer information is empty, a merged-transparency block
"Mtrn", "Mt16" or "Mt32" or a negative "Lr16" / "Lr32" count) stores its
merged colour composited onto white. For RGB and Lab ones with a fourth
channel the output says `unmatted 1` and the colour comes off the white
ground: RGB's colour planes in the dump are psd-tools' own un-matted
composite (its numpy() of the document) as samples in the stored format,
rounded and clamped; Lab's 8-bit L, a, b are taken off L 255, a and b 128,
c' = (c - W (1 - a)) / a, before the conversion. The alpha plane stays as
stored.
"""
import os

import numpy
from PIL import Image, ImageCms
from psd_tools import PSDImage
from psd_tools.compression import rle_impl
from psd_tools.constants import Resource, Tag

# Evaluate the transform instead of a precalculated table, whose
# interpolation near the gamut's edge is off by many levels.
NOT_PRECALCULATED = ImageCms.FLAGS["NOTPRECALC"]


def plane_row_bytes(header):
    return (header.width * header.depth + 7) // 8


def channel_planes(psd):
    """Every channel plane of the stored composite, as bytes."""
    h = psd.header
    data = psd.image_data
    if h.depth != 1:
        return data.get_data(h, split=True)
    # psd-tools sizes 1-bit rows as width // 8 bytes; they hold (width + 7) // 8.
    row = plane_row_bytes(h)
    rows = h.height * h.channels
    if int(data.compression) == 0:
        whole = data.data[: row * rows]
    else:
        counts = [int.from_bytes(data.data[2 * i:2 * i + 2], "big") for i in range(rows)]
        at = 2 * rows
        parts = []
        for count in counts:
            parts.append(rle_impl.decode(data.data[at:at + count], row))
            at += count
        whole = b"".join(parts)
    size = row * h.height
    return [whole[i * size:(i + 1) * size] for i in range(h.channels)]


def float_planes(planes):
    """32-bit float planes as 16-bit ones, most significant byte first."""
    out = []
    for plane in planes:
        v = numpy.nan_to_num(numpy.frombuffer(plane, dtype=">f4").astype(numpy.float64), nan=0.0)
        out.append(numpy.floor(numpy.clip(v, 0.0, 1.0) * 65535 + 0.5).astype(">u2").tobytes())
    return out


def as_8bit(plane, depth):
    samples = numpy.frombuffer(plane, dtype=">u2" if depth == 16 else numpy.uint8)
    if depth == 16:
        samples = (samples.astype(numpy.uint32) * 255 // 65535).astype(numpy.uint8)
    return samples


def interleave(planes, depth, count):
    return numpy.stack([as_8bit(p, depth) for p in planes[:count]], axis=-1).tobytes()


def convert_cmyk(planes, header, depth, profile):
    size = (header.width, header.height)
    # The file stores 255 for no ink; Pillow's CMYK has 255 for full ink.
    ink = bytes(255 - b for b in interleave(planes, depth, 4))
    image = Image.frombytes("CMYK", size, ink)
    if profile is None:
        return image.convert("RGB").tobytes()
    transform = ImageCms.buildTransform(
        ImageCms.getOpenProfile(profile), ImageCms.createProfile("sRGB"), "CMYK", "RGB",
        renderingIntent=ImageCms.INTENT_PERCEPTUAL, flags=NOT_PRECALCULATED)
    return ImageCms.applyTransform(image, transform).tobytes()


def is_transparent(psd):
    """Whether the document says its first channel after the colour is the
    merged image's transparency."""
    section = psd.layer_and_mask_information
    info = section.layer_info if section is not None else None
    if info is not None and info.layer_count != 0:
        return info.layer_count < 0
    blocks = section.tagged_blocks if section is not None else None
    if not blocks:
        return False
    keys = (Tag.SAVING_MERGED_TRANSPARENCY, Tag.SAVING_MERGED_TRANSPARENCY16,
            Tag.SAVING_MERGED_TRANSPARENCY32)
    if any(key in blocks for key in keys):
        return True
    for key in (Tag.LAYER_16, Tag.LAYER_32):
        if key in blocks and blocks.get_data(key).layer_count < 0:
            return True
    return False


def unmatted_rgb_planes(psd, planes):
    """The colour planes of psd-tools' un-matted composite, as stored samples."""
    h = psd.header
    most, kind = (65535, ">u2") if h.depth in (16, 32) else (255, numpy.uint8)
    colour = PSDImage(psd).numpy()[:, :, :3]
    samples = numpy.clip(numpy.round(colour * most), 0, most).astype(kind)
    return [samples[:, :, k].tobytes() for k in range(3)] + list(planes[3:])


def convert_lab(planes, header, depth, transparent=False):
    size = (header.width, header.height)
    lab = numpy.frombuffer(interleave(planes, depth, 3), numpy.uint8).reshape(-1, 3).copy()
    if transparent:
        # In whole numbers: (255 c - W (255 - A)) / A, halves rounded up.
        alpha = as_8bit(planes[3], depth).astype(numpy.int64)[:, None]
        white = numpy.array([255, 128, 128], dtype=numpy.int64)
        soft = ((alpha > 0) & (alpha < 255))[:, 0]
        a = alpha[soft]
        numerator = 255 * lab[soft].astype(numpy.int64) - white * (255 - a)
        taken = (2 * numerator + a) // (2 * a)
        lab[soft] = numpy.clip(taken, 0, 255).astype(numpy.uint8)
    # The file stores a and b with 128 as zero; Pillow's LAB has them signed.
    lab[:, 1:] ^= 0x80
    image = Image.frombytes("LAB", size, lab.tobytes())
    transform = ImageCms.buildTransform(
        ImageCms.createProfile("LAB"), ImageCms.createProfile("sRGB"), "LAB", "RGB",
        renderingIntent=ImageCms.INTENT_RELATIVE_COLORIMETRIC, flags=NOT_PRECALCULATED)
    return ImageCms.applyTransform(image, transform).tobytes()


def merged_image(psd):
    """1 when the version-info resource says the document holds a real
    merged image, 0 when its stored composite is a placeholder, -1 when it
    does not say."""
    info = psd.image_resources.get_data(Resource.VERSION_INFO)
    return -1 if info is None else int(bool(info.has_composite))


def composite(psd, dump_path, profile):
    h = psd.header
    mode = int(h.color_mode)
    planes = channel_planes(psd)
    depth = h.depth
    plane_bytes = plane_row_bytes(h) * h.height
    if depth == 32:
        planes = float_planes(planes)
        depth, plane_bytes = 16, plane_bytes // 2
    out = [
        ("width", h.width), ("height", h.height), ("depth", h.depth), ("mode", mode),
        ("channels", h.channels), ("compression", int(psd.image_data.compression)),
        ("planeBytes", plane_bytes), ("planes", len(planes)),
        ("mergedImage", merged_image(psd)),
    ]
    if mode == 2:
        out.append(("palette", bytes(psd.color_mode_data.value[:768]).hex() or "-"))
    unmatted = mode in (3, 9) and h.channels >= 4 and is_transparent(psd)
    if unmatted:
        out.append(("unmatted", 1))
        if mode == 3:
            planes = unmatted_rgb_planes(psd, planes)
    converted = b""
    if mode == 4 and h.channels >= 4:
        converted = convert_cmyk(planes, h, depth, profile)
    elif mode == 9 and h.channels >= 3:
        converted = convert_lab(planes, h, depth, unmatted)
    if converted:
        out.append(("converted", 1))
    with open(dump_path, "wb") as dump:
        for plane in planes:
            dump.write(plane.ljust(plane_bytes, b"\0")[:plane_bytes])
        dump.write(converted)
    for line in out:
        print(*line)
    print("dump", dump_path)


def main(arguments, read_psd):
    if not arguments:
        return 2
    dump_dir, files = arguments[0], arguments[1:]
    profile = None
    if files[:1] == ["--cmyk-profile"]:
        profile, files = files[1], files[2:]
    for index, path in enumerate(files):
        print("file", path)
        try:
            composite(read_psd(path), os.path.join(dump_dir, "%d.planes" % index), profile)
        except Exception as error:  # reported per file; the others go on
            print("error", repr(error).replace("\n", " "))
    return 0
