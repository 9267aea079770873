"""The ICC profile that PSD documents embed (image resource 1039), read by
psd-tools, and LittleCMS' view of it through Pillow's ImageCms.

  psd_oracle.py profiles DUMPDIR FILE...

For each file it prints `file PATH`, then `mode M` (the document's colour
mode) and, when the document embeds a profile, `profile PATH` (the profile's
bytes as stored, dumped to a file in DUMPDIR), `space S` (its data colour
space, e.g. RGB, GRAY, CMYK, as LittleCMS reads it, or `-` when LittleCMS
cannot open it) and `description HEX` (ImageCms' description, UTF-8 as
hex, `-` when empty); or `error MESSAGE`.
"""
import io
import os

from PIL import ImageCms

ICC_PROFILE = 1039


def profile(psd, dump_path):
    print("mode", int(psd.header.color_mode))
    data = psd.image_resources.get_data(ICC_PROFILE) if psd.image_resources else None
    if data is None:
        return
    with open(dump_path, "wb") as dump:
        dump.write(data)
    print("profile", dump_path)
    try:
        opened = ImageCms.ImageCmsProfile(io.BytesIO(data))
        space = opened.profile.xcolor_space.strip() or "-"
        description = ImageCms.getProfileDescription(opened).strip()
    except Exception:
        space, description = "-", ""
    print("space", space)
    print("description", description.encode("utf-8").hex() or "-")


def main(arguments, read_psd):
    if not arguments:
        return 2
    dump_dir, files = arguments[0], arguments[1:]
    for index, path in enumerate(files):
        print("file", path)
        try:
            profile(read_psd(path), os.path.join(dump_dir, "%d.icc" % index))
        except Exception as error:  # reported per file; the others go on
            print("error", repr(error).replace("\n", " "))
    return 0
