"""The composite of layered documents computed from the W3C Compositing and
Blending formulas, for the renderer's tests.

  psd_oracle.py blend DUMPDIR FILE...

psd-tools decodes each document's layer channels (nothing of its own
compositing is used); numpy then composes the layers bottom to top, every
layer visible, each with its blend mode and its opacity (times its fill
opacity) on 0..1 samples in double precision. A layer may be clipped only to
a base that does not blend its clipped layers as a group (its "clbl" block
0): the base's mode then applies to the base alone, and each clipped layer
blends with its own mode with all that lies below, its coverage times the
base's transparency and opacity (the option's public description; the
base's fill opacity counts in its transparency, as the base draws with it).

  B(cb, cs)  the W3C separable and non-separable blend functions (Lum with
             0.3, 0.59, 0.11), plus the format's linear burn, linear dodge,
             vivid, linear and pin light, hard mix, subtract and divide as
             their public descriptions give them;
  ao = as + ab (1 - as)
  co = [as (1 - ab) cs + as ab B(cb, cs) + (1 - as) ab cb] / ao

The result is put on white (no alpha channel in these documents) and
rounded to the document's depth. For each file it prints `file PATH`, then
`width`, `height`, `depth`, `channels` and `dump PATH`: the samples, channel
planes one after the other, 8-bit or 16-bit big-endian. A layer of a mode it
does not compute gives `error MESSAGE`.
"""
import os

import numpy

SEPARABLE = {}


def separable(key):
    def register(function):
        SEPARABLE[key] = function
        return function
    return register


def hard_light(b, s):
    return numpy.where(s <= 0.5, b * 2 * s, b + (2 * s - 1) - b * (2 * s - 1))


def colour_dodge(b, s):
    with numpy.errstate(divide="ignore", invalid="ignore"):
        q = numpy.minimum(1.0, b / (1 - s))
    return numpy.where(b <= 0, 0.0, numpy.where(s >= 1, 1.0, q))


def colour_burn(b, s):
    with numpy.errstate(divide="ignore", invalid="ignore"):
        q = 1 - numpy.minimum(1.0, (1 - b) / s)
    return numpy.where(b >= 1, 1.0, numpy.where(s <= 0, 0.0, q))


SEPARABLE.update({
    b"norm": lambda b, s: s,
    b"mul ": lambda b, s: b * s,
    b"scrn": lambda b, s: b + s - b * s,
    b"over": lambda b, s: hard_light(s, b),
    b"dark": numpy.minimum,
    b"lite": numpy.maximum,
    b"div ": colour_dodge,
    b"idiv": colour_burn,
    b"hLit": hard_light,
    b"diff": lambda b, s: numpy.abs(b - s),
    b"smud": lambda b, s: b + s - 2 * b * s,
    b"lbrn": lambda b, s: numpy.maximum(0.0, b + s - 1),
    b"lddg": lambda b, s: numpy.minimum(1.0, b + s),
    b"vLit": lambda b, s: numpy.where(s <= 0.5, colour_burn(b, 2 * s), colour_dodge(b, 2 * s - 1)),
    b"lLit": lambda b, s: numpy.clip(b + 2 * s - 1, 0.0, 1.0),
    b"pLit": lambda b, s: numpy.where(s <= 0.5, numpy.minimum(b, 2 * s), numpy.maximum(b, 2 * s - 1)),
    # Sums are of samples of the document's depth: a tie is exact in whole numbers.
    b"hMix": lambda b, s: numpy.where(b + s >= 1 - 1e-9, 1.0, 0.0),
    b"fsub": lambda b, s: numpy.maximum(0.0, b - s),
})


@separable(b"sLit")
def soft_light(b, s):
    d = numpy.where(b <= 0.25, ((16 * b - 12) * b + 4) * b, numpy.sqrt(b))
    return numpy.where(s <= 0.5, b - (1 - 2 * s) * b * (1 - b), b + (2 * s - 1) * (d - b))


@separable(b"fdiv")
def divide(b, s):
    with numpy.errstate(divide="ignore", invalid="ignore"):
        q = numpy.minimum(1.0, b / s)
    return numpy.where(s <= 0, numpy.where(b <= 0, 0.0, 1.0), q)


def lum(c):
    return 0.3 * c[..., 0] + 0.59 * c[..., 1] + 0.11 * c[..., 2]


def clip_colour(c):
    l = lum(c)[..., None]
    n = c.min(axis=-1, keepdims=True)
    x = c.max(axis=-1, keepdims=True)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        c = numpy.where((n < 0) & (l - n > 0), l + (c - l) * l / (l - n), c)
        c = numpy.where((x > 1) & (x - l > 0), l + (c - l) * (1 - l) / (x - l), c)
    return c


def set_lum(c, l):
    return clip_colour(c + (l - lum(c))[..., None])


def sat(c):
    return c.max(axis=-1) - c.min(axis=-1)


def set_sat(c, s):
    low = c.min(axis=-1, keepdims=True)
    high = c.max(axis=-1, keepdims=True)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        out = numpy.where(high > low, (c - low) * s[..., None] / (high - low), 0.0)
    return out


NON_SEPARABLE = {
    b"hue ": lambda b, s: set_lum(set_sat(s, sat(b)), lum(b)),
    b"sat ": lambda b, s: set_lum(set_sat(b, sat(s)), lum(b)),
    b"colr": lambda b, s: set_lum(s, lum(b)),
    b"lum ": lambda b, s: set_lum(b, lum(s)),
    b"dkCl": lambda b, s: numpy.where((lum(s) < lum(b))[..., None], s, b),
    b"lgCl": lambda b, s: numpy.where((lum(s) > lum(b))[..., None], s, b),
}


def blend(key, cb, cs):
    if key in SEPARABLE:
        return SEPARABLE[key](cb, cs)
    if key in NON_SEPARABLE:
        grey = cb.shape[-1] == 1
        b = numpy.repeat(cb, 3, axis=-1) if grey else cb
        s = numpy.repeat(cs, 3, axis=-1) if grey else cs
        out = NON_SEPARABLE[key](b, s)
        return out[..., :1] if grey else out
    raise ValueError("blend mode %r" % key)


def compose(psd, path, dump_dir, index):
    from psd_tools import PSDImage
    image = PSDImage.open(path)
    h = psd.header
    colours = 1 if h.channels < 3 else 3
    scale = 65535.0 if h.depth == 16 else 255.0
    colour = numpy.zeros((h.height, h.width, colours))
    alpha = numpy.zeros((h.height, h.width, 1))
    base = None  # the coverage of the last unclipped layer, which clipped ones take
    for layer, record in zip(image, psd.layer_and_mask_information.layer_info.layer_records):
        top, left, bottom, right = record.top, record.left, record.bottom, record.right
        cs = numpy.zeros((h.height, h.width, colours))
        a = numpy.zeros((h.height, h.width, 1))
        pixels = layer.numpy("color").astype(numpy.float64)
        if pixels.ndim == 2:
            pixels = pixels[..., None]
        shape = layer.numpy("shape")
        shape = numpy.ones(pixels.shape[:2]) if shape is None else shape.reshape(pixels.shape[:2])
        cs[top:bottom, left:right] = pixels[..., :colours]
        fill = 1.0
        blocks = record.tagged_blocks
        if blocks is not None and b"iOpa" in [k.value for k in blocks.keys()]:
            fill = blocks.get_data(b"iOpa") / 255.0
        a[top:bottom, left:right, 0] = shape * (record.opacity / 255.0) * fill
        keys = [k.value for k in blocks.keys()] if blocks is not None else []
        if int(record.clipping) == 0:
            # Clipped layers blended as a group are not computed here.
            loose = b"clbl" in keys and not blocks.get_data(b"clbl")
            base = a.copy() if loose else None
        else:
            if base is None:
                raise ValueError("clipping blended as a group")
            a = a * base
        mixed = blend(record.blend_mode.value, colour, cs)
        out_alpha = a + alpha * (1 - a)
        premultiplied = a * (1 - alpha) * cs + a * alpha * mixed + (1 - a) * alpha * colour
        with numpy.errstate(divide="ignore", invalid="ignore"):
            colour = numpy.where(out_alpha > 0, premultiplied / out_alpha, 0.0)
        alpha = out_alpha
    result = colour * alpha + (1 - alpha)
    samples = numpy.floor(numpy.clip(result, 0, 1) * scale + 0.5)
    planes = samples.transpose(2, 0, 1)
    dump = os.path.join(dump_dir, "blend-%d.bin" % index)
    dtype = ">u2" if h.depth == 16 else "u1"
    with open(dump, "wb") as out:
        out.write(planes.astype(dtype).tobytes())
    for line in (("width", h.width), ("height", h.height), ("depth", h.depth),
                 ("channels", colours), ("dump", dump)):
        print(*line)


def main(arguments, read_psd):
    dump_dir = arguments[0]
    for index, path in enumerate(arguments[1:]):
        print("file", path)
        try:
            compose(read_psd(path), path, dump_dir, index)
        except Exception as error:  # reported, not raised: the test names the file
            print("error", repr(error).replace("\n", " "))
