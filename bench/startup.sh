#!/usr/bin/env bash
# Start-up of the program against bare Qt windows of the same size, on one virtual
# display: time from start to a mapped window, and the PSS of the whole process tree
# (the program with its browser-engine processes) 2 s after start.
#
#   bench/startup.sh [build-dir] [rounds] [before-build-dir]   (defaults: build, 5)
#
# Compared, in alternating rounds, medians printed with their ratios:
#   bare-init  a bare window that also calls QtWebEngineQuick::initialize
#   bare-page  a bare window holding one hidden WebEngine page on about:blank
#   program    the program from build-dir, with nothing for it to search
#   installed  the program and its lyrics service laid out as installed, with an empty
#              library (it starts the service beside itself)
#   before     the program from before-build-dir, when given: an earlier build to compare
# Goals: program map time <= 1.25 x bare-init, program PSS <= 1.1 x bare-page.
#
# Bench-only Debian packages (not needed by CI), installed by the set-up step below when
# missing: xvfb, libx11-dev. The program itself is built by scripts/build.sh first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-5}
before=${3:+$(cd "$3" && pwd)/src/app/yuesheng}
settle_ms=2000

# -- set-up: the bench's own packages, and its small programs --------------------------
missing=()
command -v Xvfb >/dev/null || missing+=(xvfb)
[ -e /usr/include/X11/Xlib.h ] || missing+=(libx11-dev)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
tools="$build/startup-bench"
cmake -S "$top/bench/startup" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tools" >/dev/null

program="$build/src/app/yuesheng"
service="$build/service/yuesheng-service"
[ -x "$program" ] && [ -x "$service" ] || { echo "build the program first: scripts/build.sh $build" >&2; exit 1; }

scratch=$(mktemp -d)
# A copy laid out as installed: the program and its service side by side, and a home of
# its own with an empty library.
mkdir -p "$scratch/installed" "$scratch/home"
cp "$program" "$service" "$scratch/installed/"

# -- one virtual display for every run ------------------------------------------------
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.05
done
export DISPLAY=$display QT_QPA_PLATFORM=xcb
# As root the engine runs only without its sandbox (the program does the same itself).
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox; fi
unset WAYLAND_DISPLAY

# The installed copy's service must find its port free: nothing else may listen there.
run() { # name command...
    local name=$1; shift
    local out
    if ! out=$(HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" \
               "$tools/map_probe" "$settle_ms" "$@" 2>/dev/null); then
        echo "$name: no window mapped" >&2
        return 1
    fi
    echo "$name $(echo "$out" | sed -n 's/^map_ms=//p') $(echo "$out" | sed -n 's/^pss_kb=//p')" >>"$scratch/results"
}

names=(bare-init bare-page program installed)
commands=("$tools/bare_window" "$tools/bare_page" "$program" "$scratch/installed/yuesheng")
if [ -n "$before" ]; then
    names+=(before)
    commands+=("$before")
fi
for round in $(seq "$rounds"); do
    for i in "${!names[@]}"; do
        # Alternate the order from round to round, so no one always runs first.
        j=$(( (i + round) % ${#names[@]} ))
        run "${names[$j]}" "${commands[$j]}"
    done
done

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
declare -A map pss
for name in "${names[@]}"; do
    map[$name]=$(awk -v n="$name" '$1==n {print $2}' "$scratch/results" | median)
    pss[$name]=$(awk -v n="$name" '$1==n {print $3}' "$scratch/results" | median)
done
echo "medians of $rounds rounds (map: ms from start to a mapped window; PSS: MiB of the process tree ${settle_ms} ms after start)"
for name in "${names[@]}"; do
    printf '  %-10s map %7.1f ms   PSS %7.1f MiB\n' "$name" "${map[$name]}" "$(awk -v k="${pss[$name]}" 'BEGIN {print k / 1024}')"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "program   map / bare-init map = $(ratio "${map[program]}" "${map[bare-init]}")  (goal <= 1.25)"
echo "installed map / bare-init map = $(ratio "${map[installed]}" "${map[bare-init]}")"
echo "program   PSS / bare-page PSS = $(ratio "${pss[program]}" "${pss[bare-page]}")  (goal <= 1.1)"
if [ -n "$before" ]; then
    echo "before    map / bare-init map = $(ratio "${map[before]}" "${map[bare-init]}")"
    echo "before    PSS / bare-page PSS = $(ratio "${pss[before]}" "${pss[bare-page]}")"
fi
