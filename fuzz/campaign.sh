#!/usr/bin/env bash
# The long campaign, outside CI: every target under ASan and UBSan for the
# given wall time with -fork workers each, in the background (nohup), its
# corpus, findings and log under a scratch directory outside the repository.
#   fuzz/campaign.sh BUILD_DIR CAMPAIGN_DIR SECONDS [WORKERS] [TARGET...]
# BUILD_DIR is a fuzz build (see fuzz/CMakeLists.txt). The binaries are
# copied first, so that rebuilding does not change a running campaign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
campaign=$2
seconds=$3
workers=${4:-2}
shift $(( $# < 4 ? $# : 4 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(info composite layer packbits save profile png_save)
corpus=${PSD_CORPUS_DIR:-$root/../shared/corpus/psd-tools}

stamp=$(date +%Y%m%d-%H%M%S)
bin="$campaign/bin-$stamp"
mkdir -p "$bin" "$campaign/seeds"
cp -a "$build/bin/." "$bin/"
"$bin/fuzz_seeds" psd "$campaign/seeds/psd"
"$bin/fuzz_seeds" packbits "$campaign/seeds/packbits"

for target in "${targets[@]}"; do
  dir="$campaign/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  inputs=("$dir/corpus" "$root/fuzz/regressions/$target")
  options=(-fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1
           -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1024
           -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  case $target in
    info|composite|layer)
      # Value profiles lead the mutations to the numbers the readers compare.
      options+=(-dict="$root/fuzz/psd.dict" -max_len=65536 -use_value_profile=1)
      inputs+=("$root/fuzz/regressions/"{info,composite,layer} "$campaign/seeds/psd" "$corpus") ;;
    packbits) inputs+=("$campaign/seeds/packbits") ;;
    profile)
      options+=(-dict="$root/fuzz/psd.dict" -max_len=65536 -use_value_profile=1)
      inputs+=("$campaign/seeds/psd" "$corpus") ;;
    png_save) options+=(-dict="$root/fuzz/png.dict" -close_fd_mask=1)
      inputs+=("$root/fuzz/seeds/png_save") ;;
  esac
  for input in "${inputs[@]}"; do mkdir -p "$input" 2>/dev/null || true; done
  log="$dir/log-$stamp"
  nohup /usr/bin/time -f "cpu seconds: user %U system %S wall %e" \
    "$bin/${target}_fuzzer" "${options[@]}" "${inputs[@]}" >"$log" 2>&1 &
  echo "$target: pid $! log $log"
done
