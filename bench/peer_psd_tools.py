"""The psd-tools peer: every layer of a document to a PNG file.

    python3 peer_psd_tools.py DOCUMENT OUTDIR

Opens the document with psd_tools.PSDImage.open and saves each pixel
layer's topil() image with Pillow's defaults, as a user of the library
would write it. PNG holds no CMYK: such layers are converted to RGB by
Pillow first (its plain conversion, as a user without a colour engine would).
"""
import os
import sys

from psd_tools import PSDImage


def main():
    document, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    psd = PSDImage.open(document)
    written = 0
    for index, layer in enumerate(psd.descendants()):
        if layer.is_group():
            continue
        image = layer.topil()
        if image is None:
            continue
        if image.mode == "CMYK":
            image = image.convert("RGB")
        image.save(os.path.join(out, "%d.png" % index))
        written += 1
    print(written)


if __name__ == "__main__":
    main()
