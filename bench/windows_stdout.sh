#!/bin/sh
# psdfilter.exe writing raw rows to a character device and to a file, under
# Wine: the C runtime leaves a character device unbuffered unless the tool
# buffers it. Five paired runs of `load DOC -`.
#   bench/windows_stdout.sh BUILD_DIR [DOC]   (BUILD_DIR: the mingw build)
set -eu
build=$(realpath "$1")
doc=${2:-}
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; sleep 1; rm -rf "$work"' EXIT
if [ -z "$doc" ]; then
  doc=$work/doc.psd
  convert -size 3000x2000 gradient:red-blue -compress RLE "$doc"
fi
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml=d"
wineboot -u </dev/null >/dev/null 2>&1
tool="$build/bin/psdfilter.exe"
seconds() { s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
for round in 1 2 3 4 5; do
  device=$(seconds sh -c 'wine "$0" load "$1" - > /dev/null' "$tool" "$doc")
  file=$(seconds sh -c 'wine "$0" load "$1" - > "$2"' "$tool" "$doc" "$work/rows.raw")
  echo "round $round: character device $device s, file $file s"
done
