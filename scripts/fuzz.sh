#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -DYUESHENG_FUZZ=ON, in build-fuzz) and runs each
# for a bounded time, several at once.
#
#   scripts/fuzz.sh                  every target for 30 s (what CI runs)
#   scripts/fuzz.sh 600              every target for 10 minutes: the longer run
#   scripts/fuzz.sh 3600 str_replace one target for an hour
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets at once, default
# the number of cores), FUZZ_KEEP_CORPUS=1 to merge what a run found into fuzz/corpus/.
#
# Each run starts from the seed corpus fuzz/corpus/<target>/ in a scratch copy (the
# repository is not written unless asked) with the target's dictionary fuzz/<target>.dict.
# A finding (a crash, a sanitizer report or a failed property) stops its target; the
# input is kept as <scratch>/<target>/finding-* and shown here in hex, and the script
# exits non-zero. Reproduce with: build-fuzz/fuzz/fuzz_<target> <input file>. Then add
# the input as a row to the unit-test table of that code, and fix the code.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD_DIR:-"$top/build-fuzz"}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DYUESHENG_FUZZ=ON >/dev/null
cmake --build "$build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$build"/fuzz/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/yuesheng-fuzz.XXXXXX")
run_one() {
    local name=$1 dir="$scratch/$1"
    mkdir -p "$dir/corpus"
    local dict=()
    [ -f "$top/fuzz/$name.dict" ] && dict=("-dict=$top/fuzz/$name.dict")
    # Leaks count as findings too; -rss_limit_mb keeps a runaway input from taking the box.
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/fuzz_$name" "${dict[@]}" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$dir/finding-" corpus "$top/fuzz/corpus/$name" >"$dir/log" 2>&1) &&
        echo 0 >"$dir/rc" || echo $? >"$dir/rc"
}

for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_one "$name" &
done
wait
status=0
for name in "${targets[@]}"; do
    rc=$(cat "$scratch/$name/rc" 2>/dev/null || echo 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name/log" | tail -1)
    if [ "$rc" -eq 0 ]; then
        printf 'fuzz %-18s %10s executions in %ss, no finding\n' "$name" "${runs:-?}" "$seconds"
    else
        status=1
        printf 'fuzz %-18s FINDING after %s executions:\n' "$name" "${runs:-?}"
        grep -E 'property failed|ERROR|runtime error|SUMMARY|Test unit written' "$scratch/$name/log" | head -20
        for f in "$scratch/$name"/finding-*; do
            [ -f "$f" ] && { echo "  $f:"; od -An -tx1 -v "$f" | head -8; }
        done
    fi
    if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
        "$build/fuzz/fuzz_$name" -merge=1 "$top/fuzz/corpus/$name" "$scratch/$name/corpus" \
            >/dev/null 2>&1 || true
    fi
done
[ "$status" -eq 0 ] && rm -rf "$scratch"
exit "$status"
