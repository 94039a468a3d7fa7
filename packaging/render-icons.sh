#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its SVG; the PNGs are committed,
# so only a change of the drawing needs this (rsvg-convert: Debian's librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")/icons" && pwd)
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/yuesheng.svg" -o "$here/yuesheng-$size.png"
done
