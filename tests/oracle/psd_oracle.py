#!/usr/bin/python3
"""Reference values of PSD documents from psd-tools, an independent reader.

The tests run this script and compare the filter's answers with what it
prints. Output is plain `key value` lines so that the C++ tests need no JSON.

  psd_oracle.py info FILE...    header, resolution, compression and layer
                                records; each file's lines follow a line
                                `file PATH` (or `error MESSAGE` on failure)
  psd_oracle.py composite ...   the stored composite image (oracle_composite.py)
  psd_oracle.py layers DIR FILE...
                                each layer's properties, pixels and user
                                mask (oracle_layers.py)
  psd_oracle.py zip DIR         ZIP channel streams encoded by psd-tools and
                                their samples (oracle_zip.py)
  psd_oracle.py blend DIR FILE...
                                the composite of the layers by the W3C
                                blend formulas (oracle_blend.py)
  psd_oracle.py rendered DIR FILE...
                                psd-tools' composite of the layers
                                (oracle_rendered.py)
  psd_oracle.py profiles DIR FILE...
                                the embedded ICC profile (oracle_profiles.py)
"""
import io
import sys
import warnings

warnings.simplefilter("ignore")
import logging  # noqa: E402

logging.disable(logging.CRITICAL)

from psd_tools.psd import PSD  # noqa: E402
from psd_tools.psd import tagged_blocks  # noqa: E402
from psd_tools.constants import Tag  # noqa: E402


def read_psd(path):
    data = open(path, "rb").read()
    try:
        return PSD.read(io.BytesIO(data))
    except Exception:
        # Some writers put blocks into the metadata setting that psd-tools
        # cannot parse; keeping that block raw changes nothing we compare.
        tagged_blocks.TYPES.pop(Tag.METADATA_SETTING, None)
        return PSD.read(io.BytesIO(data))


def layer_info(psd):
    """The layer records: the layer info's, else those of the first Lr16 or
    Lr32 block of the global additional information."""
    lmi = psd.layer_and_mask_information
    if lmi is None:
        return None
    if lmi.layer_info is not None and lmi.layer_info.layer_records:
        return lmi.layer_info
    if lmi.tagged_blocks is not None:
        for key in list(lmi.tagged_blocks.keys()):
            if key in (Tag.LAYER_16, Tag.LAYER_32):
                return lmi.tagged_blocks.get_data(key)
    return lmi.layer_info


def delivered_bits_per_pixel(header):
    """Bits per pixel of the composite as the host receives it: one sample
    per channel for the modes delivered as stored (32-bit samples as 16-bit
    ones), three bytes for converted colour, plus alpha where the format
    keeps it."""
    mode, depth = int(header.color_mode), header.depth
    channels = header.channels
    if depth == 32:
        depth = 16
    if mode in (1, 8):  # grey, duotone: the first channel only
        return 16 if depth == 16 else 8
    if mode == 4:  # CMYK: converted to RGB; a fifth channel is alpha
        return 32 if channels >= 5 else 24
    if mode == 9:  # Lab: converted, one byte per channel
        return min(channels, 4) * 8
    return min(channels, 4) * depth


def per_inch(fixed, unit):
    # psd-tools keeps the 16.16 fixed-point value. The host takes whole pixels
    # per inch; per centimetre is scaled by 2.54.
    whole = int(fixed) >> 16
    if unit == 1:
        return whole
    if unit == 2:
        return whole * 254 // 100
    return None


def utf16_hex(text):
    units = text.encode("utf-16-be", "surrogatepass")
    return "".join("%04x" % int.from_bytes(units[i:i + 2], "big") for i in range(0, len(units), 2)) or "-"


def info(path):
    psd = read_psd(path)
    h = psd.header
    out = [
        ("width", h.width), ("height", h.height), ("depth", h.depth),
        ("mode", int(h.color_mode)), ("channels", h.channels),
        ("bitsPerPixel", delivered_bits_per_pixel(h)),
        ("compression", int(psd.image_data.compression)),
    ]
    res = psd.image_resources.get_data(1005) if psd.image_resources else None
    if res is not None:
        out.append(("xResolution", per_inch(res.horizontal, int(res.horizontal_unit))))
        out.append(("yResolution", per_inch(res.vertical, int(res.vertical_unit))))
    records = []
    li = layer_info(psd)
    if li is not None and li.layer_records:
        records = list(li.layer_records)
    non_empty = [r for r in records if r.right != 0 and r.bottom != 0]
    out.append(("records", len(records)))
    out.append(("layerCount", len(non_empty)))
    for line in out:
        print(*line)
    for index, r in enumerate(records):
        ids = ",".join(str(int(c.id)) for c in r.channel_info) or "-"
        unicode_name = None
        if r.tagged_blocks is not None:
            unicode_name = r.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME)
        name = unicode_name if unicode_name is not None else r.name
        print("layer", index, r.top, r.left, r.bottom, r.right, ids, utf16_hex(name))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "saved":
        import oracle_saved
        return oracle_saved.main(sys.argv[2:])
    if len(sys.argv) >= 3 and sys.argv[1] == "composite":
        import oracle_composite
        return oracle_composite.main(sys.argv[2:], read_psd)
    if len(sys.argv) >= 3 and sys.argv[1] == "rendered":
        import oracle_rendered
        return oracle_rendered.main(sys.argv[2:])
    if len(sys.argv) >= 3 and sys.argv[1] == "blend":
        import oracle_blend
        return oracle_blend.main(sys.argv[2:], read_psd)
    if len(sys.argv) >= 3 and sys.argv[1] == "profiles":
        import oracle_profiles
        return oracle_profiles.main(sys.argv[2:], read_psd)
    if len(sys.argv) > 1 and sys.argv[1] == "layers":
        import oracle_layers
        return oracle_layers.main(sys.argv[2:], read_psd, utf16_hex, layer_info)
    if len(sys.argv) == 3 and sys.argv[1] == "zip":
        import oracle_zip
        return oracle_zip.main(sys.argv[2])
    if len(sys.argv) < 3 or sys.argv[1] != "info":
        print(__doc__, file=sys.stderr)
        return 2
    for path in sys.argv[2:]:
        print("file", path)
        try:
            info(path)
        except Exception as error:  # reported per file; the others go on
            print("error", repr(error).replace("\n", " "))
    return 0


if __name__ == "__main__":
    sys.exit(main())
