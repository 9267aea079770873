#!/usr/bin/env bash
# Regenerates sample.psd with ImageMagick, a writer independent of this
# project: a 96x64 RGB document with a gradient background layer and a
# semi-transparent circle layer placed at 18,8.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
convert -size 96x64 gradient:'#1e6fd9'-'#f2c14e' bg.png
convert -size 96x64 xc:none -fill 'rgba(220,40,60,0.8)' -draw 'circle 40,32 40,10' \
  -fill white -draw 'rectangle 62,8 88,20' circle.png
convert circle.png -trim circle_t.png
convert bg.png circle.png -composite flat.png
convert -density 72 -units PixelsPerInch flat.png -label Background bg.png \
  -label "Red circle" circle_t.png -depth 8 -compress RLE sample.psd
cp sample.psd "$(dirname "$(readlink -f "$0")")/sample.psd"
