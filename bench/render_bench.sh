#!/usr/bin/env bash
# The renderer beside psd-tools: a 100-layer 4000 x 3000 document without a
# merged image (bench/make_render_document.py), its composite rendered by
#   psdfilter load FILE -                     (whole process)
#   psd-tools PSDImage.open(FILE).composite() (whole process)
# in paired runs on one core (bench/paired.py), and the kernel account's
# peak of the filter's load (large_load).
#   BUILD_DIR=build-bench BENCH_CORE=N ROUNDS=R bash bench/render_bench.sh [COUNT WIDTH HEIGHT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
core=${BENCH_CORE:-0}
rounds=${ROUNDS:-3}
count=${1:-100}
width=${2:-4000}
height=${3:-3000}
dir=${PSD_BENCH_DIR:-/tmp/psdfilter-render}
mkdir -p "$dir"
doc="$dir/render-$count-${width}x$height.psd"
[ -f "$doc" ] || /usr/bin/python3 "$root/bench/make_render_document.py" "$doc" "$count" "$width" "$height"
cat >"$dir/psd_tools_composite.py" <<'PY'
import sys
from psd_tools import PSDImage
PSDImage.open(sys.argv[1]).composite(force=True)
PY
taskset -c "$core" "$build/bin/large_load" "$doc" composite in-place
/usr/bin/python3 "$root/bench/paired.py" --rounds "$rounds" --warmup 0 --core "$core" \
  --label psdfilter -- "$build/bin/psdfilter" load --no-profile "$doc" - ::: \
  --label psd-tools -- /usr/bin/python3 "$dir/psd_tools_composite.py" "$doc"
