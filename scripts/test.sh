#!/usr/bin/env bash
# Sets up, builds and runs every test headless: the suite in the normal build, each fuzz
# target for 30 s (scripts/fuzz.sh), and the suite again in the sanitizer build (ASan +
# UBSan, leaks checked). Prints the time of each step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

step() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    echo "== $name: $((SECONDS - start)) s"
}

"$top/scripts/setup.sh"

step "build" "$top/scripts/build.sh" "$top/build"
step "tests" ctest --test-dir "$top/build" --output-on-failure -j"$jobs" --timeout 600

step "fuzz" "$top/scripts/fuzz.sh" 30

# Any sanitizer report fails its test. Suppressions and their reasons: tests/sanitizers/.
step "sanitizer build" "$top/scripts/build.sh" "$top/build-asan" -DYUESHENG_SANITIZE=ON
step "sanitizer tests" env \
    ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
    LSAN_OPTIONS="suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" --timeout 600
