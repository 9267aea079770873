#!/usr/bin/env bash
# Large documents (version 2) beside their peers; not part of CI. Needs a
# build with -DPSD_BUILD_BENCH=ON (BUILD_DIR, default build) and about 3 GB
# of free space in PSD_BENCH_DIR (default /tmp/psdfilter-psb), where the
# documents are made and deleted again at the end.
#
#  1. A 100,000 x 100,000 8-bit RGB PackBits document (30 GB of pixels, a
#     file of about 470 MB): `psdfilter load FILE -` to /dev/null, its time
#     and peak resident memory; then ImageMagick's convert and psd-tools on
#     the same file under an address-space limit of 8 GiB (prlimit), so that
#     the machine survives what they try.
#  2. A 2.5 GB document of noise (22,600 x 22,600 composite, one layer of
#     18,000 x 18,000): the composite and the layer, in place and from a
#     temporary copy (bench/large_load with its own media answer).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin="$build/bin"
dir=${PSD_BENCH_DIR:-/tmp/psdfilter-psb}
limit=$((8 * 1024 * 1024 * 1024))
python=/usr/bin/python3
mkdir -p "$dir"
trap 'rm -f "$dir/psb100k.psb" "$dir/psb2g5.psb"' EXIT

measure() {  # label, command...
  local label=$1
  shift
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e s, max RSS %M KB, exit %x" -o "$log" "$@" >/dev/null 2>"$log.err"
  echo "$label: $(cat "$log")"
  tail -n 2 "$log.err" | sed 's/^/    /'
  rm -f "$log" "$log.err"
}

echo "== making the documents"
measure "make_psb 100000 x 100000" "$bin/make_psb" "$dir/psb100k.psb" 100000 100000
measure "make_psb 2.5 GB" "$bin/make_psb" "$dir/psb2g5.psb" 22600 22600 --noise --layer 18000 18000
ls -l "$dir"/*.psb

echo "== 100,000 x 100,000"
measure "psdfilter load - (composite)" "$bin/psdfilter" load "$dir/psb100k.psb" -
measure "ImageMagick convert (8 GiB limit)" prlimit --as=$limit convert "$dir/psb100k.psb[0]" rgb:-
measure "psd-tools topil (8 GiB limit)" prlimit --as=$limit "$python" -c "
import sys
from psd_tools import PSDImage
sys.stdout.buffer.write(PSDImage.open(sys.argv[1]).topil().tobytes())" "$dir/psb100k.psb"

echo "== 2.5 GB"
for where in in-place staged; do
  for what in composite 0; do
    "$bin/large_load" "$dir/psb2g5.psb" "$what" "$where"
  done
done
