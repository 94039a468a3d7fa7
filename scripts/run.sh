#!/usr/bin/env bash
# Sets up, builds and starts the program, with the project's own lyrics search service
# running beside it on the sample library (and the public lyrics database as upstream).
# The service stops when the program exits. Extra arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"

"$top/build/service/yuesheng-service" --folder "$top/service/library" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT
"$top/build/src/app/yuesheng" "$@"
