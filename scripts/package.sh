#!/usr/bin/env bash
# Sets up, builds the programs without tests and makes the Debian package (its
# binaries are stripped):
#   scripts/package.sh [build-dir]     (default build-package/)
# Install the package with: apt-get install ./build-package/yuesheng_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build-package"}
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$dir" \
  -DYUESHENG_BUILD_TESTS=OFF -DYUESHENG_BUILD_BENCH=OFF
rm -f "$dir"/yuesheng_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls -1 "$dir"/yuesheng_*.deb
