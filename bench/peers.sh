#!/usr/bin/env bash
# The tool beside its peers, every job of the speed table in one run: each
# row is one bench/paired.py run (whole processes, pinned to one core,
# paired rounds, ratios of runs in the same round). Not part of CI.
#
#   bash bench/peers.sh [ROW...]        (no ROW: every row, in this order)
#
#   composite8   `load FILE -` of a 6000 x 4000 8-bit RGB PackBits document
#                beside stb_image, a plain memory-mapped decoder and ImageMagick
#   composite16  the same at 16 bits beside stb_image and ImageMagick
#   memory       `load FILE -` of 6000 x 400 beside 6000 x 4000 (peak memory)
#   layer        the largest layer of the 4000 x 3000 three-layer document
#                beside ImageMagick and psd-tools
#   info         `info --json` of that document beside ImageMagick's identify
#                (plain, which reads headers, and with -format, which decodes)
#   layers       `info` of 1,000, 4,000, 16,384 and 32,767 small layers (linearity)
#   save         `save` of a 6000 x 4000 RGB PNG beside ImageMagick and ag-psd
#   png          `load FILE OUT.png` beside ImageMagick (time and file size)
#   extract      `extract` of the three-layer document beside ImageMagick
#   zip          a 4000 x 3000 16-bit layer stored as ZIP with prediction
#                beside ImageMagick and psd-tools, and its kernel account's
#                peak through bench/large_load
#
# Needs a release build (BUILD_DIR, default build-bench, as
# `bash scripts/run-benchmarks.sh` makes it). The documents are made in
# PSD_BENCH_DIR (default /tmp/psdfilter-peers, about 1 GB) and removed at the
# end unless PSD_BENCH_KEEP=1; each row's JSON (paired.py --json-out) and a
# summary table stay in PSD_BENCH_DIR/results. BENCH_CORE (default the last
# CPU) is the core, or a list of cores (13,14) for a row whose commands run
# threads: the save row's tool decodes its PNG on a second thread, so that
# row compares best on two cores, every command on the same two. ROUNDS
# (default 5) is the count of counted rounds. A row whose peer is missing
# runs without it and says so.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
bin="$build/bin"
dir=${PSD_BENCH_DIR:-/tmp/psdfilter-peers}
core=${BENCH_CORE:-$(($(nproc) - 1))}
rounds=${ROUNDS:-5}
python=${PYTHON:-/usr/bin/python3}  # Debian's, with psd-tools and numpy
# ImageMagick's own programs: a wrapper of the same name earlier on PATH
# would add its start to every run.
convert=${CONVERT:-$( [ -x /usr/bin/convert ] && echo /usr/bin/convert || command -v convert)}
identify=${IDENTIFY:-$( [ -x /usr/bin/identify ] && echo /usr/bin/identify || command -v identify)}
tool="$bin/psdfilter"
results="$dir/results"
out="$dir/out"

if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
if [ ! -x "$tool" ]; then
  echo "peers.sh: no $tool: build first (bash scripts/run-benchmarks.sh, or set BUILD_DIR)" >&2
  exit 2
fi
all_rows=(composite8 composite16 memory layer info layers save png extract zip)
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=("${all_rows[@]}")
for row in "${rows[@]}"; do
  case " ${all_rows[*]} " in *" $row "*) ;; *) echo "peers.sh: unknown row $row (rows: ${all_rows[*]})" >&2; exit 2 ;; esac
done

mkdir -p "$dir" "$results" "$out"
cleanup() {
  rm -rf "$out"
  if [ "${PSD_BENCH_KEEP:-0}" != 1 ]; then
    rm -f "$dir"/*.psd "$dir"/*.png "$dir"/*.rgb
  fi
}
trap cleanup EXIT
echo "peers.sh: $(git -C "$root" log -1 --format='%h %s' 2>/dev/null), core $core, $rounds rounds, documents in $dir"

# ---- documents (each made once; kept with PSD_BENCH_KEEP=1) ----------------

made() { [ -s "$dir/$1" ]; }
make_doc() {  # name, command...: runs the command in $dir unless name exists
  local name=$1
  shift
  made "$name" && return 0
  echo "  making $name"
  (cd "$dir" && "$@") || { echo "peers.sh: could not make $name" >&2; rm -f "$dir/$name"; return 1; }
}
# Plasma noise drawn small and enlarged: photograph-like, so that PackBits
# finds both runs and literals (as bench/load_bench's documents).
source_png() {
  make_doc source16.png "$convert" -size 600x400 -seed 1 plasma:fractal -resize 6000x4000! -depth 16 source16.png
}
rgb8_psd() { source_png && make_doc rgb8-packbits-6000x4000.psd "$convert" source16.png -depth 8 -compress RLE rgb8-packbits-6000x4000.psd; }
rgb16_psd() { source_png && make_doc rgb16-packbits-6000x4000.psd "$convert" source16.png -depth 16 -compress RLE rgb16-packbits-6000x4000.psd; }
rgb8_crop_psd() { source_png && make_doc rgb8-packbits-6000x400.psd "$convert" source16.png -crop 6000x400+0+0 +repage -depth 8 -compress RLE rgb8-packbits-6000x400.psd; }
rgb8_png() { source_png && make_doc rgb8-6000x4000.png "$convert" source16.png -depth 8 rgb8-6000x4000.png; }
# bench/layer_bench's document: the composite and three PackBits layers, the
# last and largest full size with a transparency gradient.
layered_psd() {
  make_doc layer-source.png "$convert" -size 400x300 -seed 1 plasma:fractal -resize 4000x3000! -depth 8 layer-source.png &&
  make_doc layered-4000x3000.psd "$convert" layer-source.png -depth 8 '(' layer-source.png -flop ')' \
    '(' layer-source.png -crop 3000x2000+500+500 -alpha set -channel A -evaluate set 50% +channel ')' \
    '(' layer-source.png -flip -alpha set -channel A -fx i/w +channel ')' \
    -depth 8 -compress RLE layered-4000x3000.psd
}
many_layers_psd() { make_doc "layers-$1.psd" "$python" "$root/bench/make_documents.py" layers "layers-$1.psd" "$1"; }
zip16_psd() {
  make_doc zip-source.rgb "$convert" -size 400x300 -seed 3 plasma:fractal -resize 4000x3000! -depth 16 rgb:zip-source.rgb &&
  make_doc zip16-4000x3000.psd "$python" "$root/bench/make_documents.py" zip16 zip16-4000x3000.psd zip-source.rgb 4000 3000
}

# ---- peers that may be missing --------------------------------------------

# A peer is used when it runs once on the row's input; otherwise the row goes
# on without it and says why.
probe() {  # what, command...
  local what=$1
  shift
  if "$@" >/dev/null 2>"$out/probe.err"; then return 0; fi
  echo "  (no $what: $(head -c 300 "$out/probe.err" | tr '\n' ' '))"
  return 1
}
psd_tools_layer='import sys
from psd_tools import PSDImage
PSDImage.open(sys.argv[1])[int(sys.argv[2])].topil()'

paired() {  # row, title, groups...
  local row=$1 title=$2
  shift 2
  echo
  "$python" "$root/bench/paired.py" --rounds "$rounds" --core "$core" --title "== $row: $title" \
    --json-out "$results/$row.json" "${PAIRED_OPTIONS[@]}" "$@" ||
    echo "peers.sh: row $row failed" >&2
}

# ---- the rows ---------------------------------------------------------------

row_composite8() {
  rgb8_psd || return
  local f="$dir/rgb8-packbits-6000x4000.psd"
  local groups=(--label filter -- "$tool" load "$f" -)
  if [ -x "$bin/stb_decode" ] && probe "stb_image ($bin/stb_decode)" "$bin/stb_decode" "$f"; then
    groups+=(::: --label stb_image -- "$bin/stb_decode" "$f")
  else
    echo "  (no whole-process stb_image decoder at $bin/stb_decode: row without it)"
  fi
  if [ -x "$bin/plain_decode" ] && probe "plain decoder" "$bin/plain_decode" "$f"; then
    groups+=(::: --label plain_mmap -- "$bin/plain_decode" "$f")
  else
    echo "  (no plain memory-mapped decoder at $bin/plain_decode: row without it)"
  fi
  groups+=(::: --label imagemagick -- "$convert" "$f[0]" -depth 8 rgb:-)
  paired composite8 "load FILE - of 6000 x 4000 8-bit RGB PackBits" "${groups[@]}"
}

row_composite16() {
  rgb16_psd || return
  local f="$dir/rgb16-packbits-6000x4000.psd"
  local groups=(--label filter -- "$tool" load "$f" -)
  if [ -x "$bin/stb_decode" ] && probe "stb_image ($bin/stb_decode)" "$bin/stb_decode" "$f" 16; then
    groups+=(::: --label stb_image -- "$bin/stb_decode" "$f" 16)
  else
    echo "  (no whole-process stb_image decoder at $bin/stb_decode: row without it)"
  fi
  groups+=(::: --label imagemagick -- "$convert" "$f[0]" -depth 16 rgb:-)
  paired composite16 "load FILE - of 6000 x 4000 16-bit RGB PackBits" "${groups[@]}"
}

row_memory() {
  rgb8_crop_psd && rgb8_psd || return
  paired memory "peak memory of load FILE -, 6000 x 400 and 6000 x 4000 (8-bit PackBits)" \
    --label filter-6000x400 -- "$tool" load "$dir/rgb8-packbits-6000x400.psd" - ::: \
    --label filter-6000x4000 -- "$tool" load "$dir/rgb8-packbits-6000x4000.psd" -
}

row_layer() {
  layered_psd || return
  local f="$dir/layered-4000x3000.psd"
  # The largest layer: the host's layer 2, ImageMagick's image 3 (its 0 is the composite).
  paired layer "largest layer (4000 x 3000, PackBits) of the three-layer document" \
    --label filter -- "$tool" load --layer 2 "$f" - ::: \
    --label imagemagick -- "$convert" "$f[3]" -depth 8 rgba:- ::: \
    --label psd-tools -- "$python" -c "$psd_tools_layer" "$f" 2
}

row_info() {
  layered_psd || return
  local f="$dir/layered-4000x3000.psd"
  # identify by default reads the headers only; with a format that names
  # each image's size it decodes them.
  paired info "info --json of the three-layer document" \
    --label filter -- "$tool" info --json "$f" ::: \
    --label identify -- "$identify" "$f" ::: \
    --label identify-decoding -- "$identify" -format '%w x %h %g\n' "$f"
}

row_layers() {
  many_layers_psd 1000 && many_layers_psd 4000 && many_layers_psd 16384 && many_layers_psd 32767 || return
  # A run beyond INFO_TIMEOUT seconds (default 60) is killed and shown as failed.
  PAIRED_OPTIONS=(--timeout "${INFO_TIMEOUT:-60}" --keep-going)
  paired layers \
    "info of 1,000 / 4,000 / 16,384 / 32,767 small layers (ratios: linear is 4.0, 16.4 and 32.8)" \
    --label filter-1000 -- "$tool" info "$dir/layers-1000.psd" ::: \
    --label filter-4000 -- "$tool" info "$dir/layers-4000.psd" ::: \
    --label filter-16384 -- "$tool" info "$dir/layers-16384.psd" ::: \
    --label filter-32767 -- "$tool" info "$dir/layers-32767.psd"
}

row_save() {
  rgb8_png || return
  local f="$dir/rgb8-6000x4000.png"
  local groups=(--label filter --size "$out/filter.psd" -- "$tool" save "$f" "$out/filter.psd"
                ::: --label imagemagick --size "$out/magick.psd" -- "$convert" "$f" -compress RLE "$out/magick.psd")
  if [ -f "$root/bench/agpsd_save.js" ] && probe "ag-psd (bench/agpsd_save.js)" node "$root/bench/agpsd_save.js" "$f" "$out/ag-psd.psd"; then
    groups+=(::: --label ag-psd --size "$out/ag-psd.psd" -- node "$root/bench/agpsd_save.js" "$f" "$out/ag-psd.psd")
  else
    echo "  (ag-psd not run: bench/agpsd_save.js missing or failing)"
  fi
  paired save "save of a 6000 x 4000 RGB PNG" "${groups[@]}"
}

row_png() {
  rgb8_psd || return
  local f="$dir/rgb8-packbits-6000x4000.psd"
  paired png "load FILE OUT.png, 6000 x 4000 8-bit RGB (size: the PNG's bytes)" \
    --label filter --size "$out/filter.png" -- "$tool" load "$f" "$out/filter.png" ::: \
    --label imagemagick --size "$out/magick.png" -- "$convert" "$f[0]" "$out/magick.png"
}

row_extract() {
  layered_psd || return
  local f="$dir/layered-4000x3000.psd"
  mkdir -p "$out/extract" "$out/magick-extract"
  paired extract "extract of the three-layer document (composite and layers as PNG)" \
    --label filter -- "$tool" extract "$f" "$out/extract" ::: \
    --label imagemagick -- "$convert" "$f" "$out/magick-extract/image-%d.png"
}

row_zip() {
  zip16_psd || return
  local f="$dir/zip16-4000x3000.psd"
  paired zip "a 4000 x 3000 16-bit layer, ZIP with prediction (delivered at 8 bits)" \
    --label filter -- "$tool" load --layer 0 "$f" - ::: \
    --label imagemagick -- "$convert" "$f[1]" -depth 8 rgba:- ::: \
    --label psd-tools -- "$python" -c "$psd_tools_layer" "$f" 0
  # The kernel account's peak of the same load as a host drives it (the
  # host's target bitmap included), from bench/large_load.
  if [ -x "$bin/large_load" ]; then
    "$bin/large_load" "$f" 0 in-place | tee "$results/zip-kernel.txt"
  fi
}

for row in "${rows[@]}"; do
  PAIRED_OPTIONS=()
  rm -f "$results/$row.json"
  "row_$row"
done

# ---- summary: the filter's figures and its time as a fraction of each peer's --

"$python" - "$results" "${rows[@]}" <<'EOF' | tee "$results/summary.md"
import json, os, sys
directory, rows = sys.argv[1], sys.argv[2:]
print()
print("| row | command | median s | peak RSS MB | size | time / first command's (median [min..max]) |")
print("|---|---|---|---|---|---|")
for row in rows:
    path = os.path.join(directory, row + ".json")
    if not os.path.exists(path):
        print(f"| {row} | not run | | | | |")
        continue
    with open(path) as f:
        result = json.load(f)
    first = result["commands"][0]["label"]
    for c in result["commands"]:
        ratio = c["ratio_to_first"]
        inverse = next((r for r in result["ratios"]
                        if r["numerator"] == first and r["denominator"] == c["label"]), None)
        text = ""
        if ratio:
            text = f"{ratio['median']:.3f} [{ratio['min']:.3f}..{ratio['max']:.3f}]"
            if inverse:
                text += f"; {first} / {c['label']} {inverse['median']:.3f}"
        seconds = f"{c['median_s']:.4f}" if c["median_s"] is not None else "-"
        rss = f"{c['median_peak_rss_mb']:.1f}" if c["median_peak_rss_mb"] else "-"
        size = c.get("median_size_bytes")
        failed = f" ({len(c['failures'])} runs failed)" if c["failures"] else ""
        print(f"| {row} | {c['label']}{failed} | {seconds} | {rss} | {int(size) if size else ''} | {text} |")
EOF
