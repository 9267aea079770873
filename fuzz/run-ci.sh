#!/usr/bin/env bash
# The short fuzz run of CI: builds the targets with clang under ASan and
# UBSan, then runs each for SECONDS (default 60) on the committed regression
# corpus, the synthetic seeds and the corpus of real documents, mutating
# fresh inputs. Any crash, leak, hang (-timeout), over-allocation
# (-malloc_limit_mb, -rss_limit_mb) or failed check of a target fails the
# run; its input is kept under BUILD_DIR/findings/<target>/ to be minimised
# (-minimize_crash=1) and committed to fuzz/regressions/<target>/ with its
# status in tests/filter/fuzz_regression_test.cpp.
# Two targets run at a time, one per core of the CI machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${FUZZ_PACKAGES[@]}"
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
corpus=${PSD_CORPUS_DIR:-$root/../shared/corpus/psd-tools}
if [ ! -d "$corpus" ]; then
  if [ "${CI:-}" = true ]; then echo "corpus missing: $corpus" >&2; exit 1; fi
  corpus=""
fi

CC=clang CXX=clang++ cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPSD_BUILD_FUZZ=ON -DPSD_BUILD_TESTS=OFF -DPSD_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target info_fuzzer composite_fuzzer layer_fuzzer packbits_fuzzer \
  save_fuzzer zip_fuzzer profile_fuzzer png_save_fuzzer fuzz_seeds
bin="$build/bin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/fuzz_seeds" psd "$work/seeds-psd"
"$bin/fuzz_seeds" packbits "$work/seeds-packbits"
"$bin/fuzz_seeds" zip "$work/seeds-zip"

run() {
  local target=$1
  local findings="$build/findings/$target"
  mkdir -p "$work/$target" "$findings"
  local inputs=("$work/$target" "$root/fuzz/regressions/$target")
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1024
                 -print_final_stats=1 -artifact_prefix="$findings/")
  case $target in
    info|composite|layer)
      # Every document that broke one of the three is a seed of the others.
      options+=(-dict="$root/fuzz/psd.dict" -max_len=65536)
      inputs+=("$root/fuzz/regressions/"{info,composite,layer} "$work/seeds-psd")
      [ -n "$corpus" ] && inputs+=("$corpus") ;;
    packbits) inputs+=("$work/seeds-packbits") ;;
    zip) inputs+=("$work/seeds-zip") ;;
    profile)
      options+=(-dict="$root/fuzz/psd.dict" -max_len=65536)
      inputs+=("$work/seeds-psd")
      [ -n "$corpus" ] && inputs+=("$corpus") ;;
    png_save)
      # The tool writes its messages on standard output and error: only
      # standard output is closed, so that a finding's report is kept.
      options+=(-dict="$root/fuzz/png.dict" -close_fd_mask=1)
      inputs+=("$root/fuzz/seeds/png_save") ;;
  esac
  if "$bin/${target}_fuzzer" "${options[@]}" "${inputs[@]}" >"$work/$target.log" 2>&1; then
    echo "$target: $(grep -E '^#[0-9]+.*DONE' "$work/$target.log" | tail -1)"
  else
    echo "$target: FAILED, input kept in $findings" >&2
    tail -40 "$work/$target.log" >&2
    return 1
  fi
}

status=0
for pair in "info composite" "layer packbits" "save zip" "profile png_save"; do
  pids=()
  for target in $pair; do
    run "$target" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
done
exit $status
