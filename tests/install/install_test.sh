#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and checks what lands there:
#   install_test.sh CMAKE BUILD_DIR HAS_SERVICE(0|1)
set -euo pipefail
cmake=$1 build=$2 has_service=$3

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR="$dest/tree" "$cmake" --install "$build" --prefix /usr >"$dest/log" 2>&1 ||
  { cat "$dest/log"; echo "FAIL: cmake --install"; exit 1; }
root=$dest/tree/usr

# Exactly these files, nothing else.
expected=(bin/yuesheng share/applications/yuesheng.desktop
          share/icons/hicolor/scalable/apps/yuesheng.svg)
[ "$has_service" = 1 ] && expected+=(bin/yuesheng-service)
for size in 16 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/yuesheng.png")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . ! -type d | sed 's|^\./||' | sort) ||
  fail "installed files differ from the expected list (< expected, > installed)"
[ "$(ls -A "$dest/tree")" = usr ] || fail "something was installed outside the prefix"

for program in yuesheng $([ "$has_service" = 1 ] && echo yuesheng-service); do
  [ -x "$root/bin/$program" ] || fail "bin/$program is not executable"
done

# Each PNG is as large as the folder it sits in says (width and height from IHDR).
for size in 16 32 48 64 128 256; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/yuesheng.png
  [ -f "$png" ] || continue
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$png")
  w=$(( (w0 << 24) | (w1 << 16) | (w2 << 8) | w3 )) h=$(( (h0 << 24) | (h1 << 16) | (h2 << 8) | h3 ))
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "${size}x${size} icon is ${w}x${h}"
done
grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/yuesheng.svg" || fail "the scalable icon is no SVG"

# The desktop entry: valid, without even a hint, and pointing at what was installed.
entry=$root/share/applications/yuesheng.desktop
if [ -f "$entry" ]; then
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate says: $out"
  key() { sed -n "s/^$1=//p" "$entry"; }
  [ "$(key Name)" = "悦声捕手" ] || fail "Name is '$(key Name)'"
  [ -n "$(key 'Comment\[zh_CN\]')" ] && [ -n "$(key Comment)" ] || fail "a Comment is missing"
  [ "$(key Categories)" = "AudioVideo;Audio;" ] || fail "Categories is '$(key Categories)'"
  [ -x "$root/bin/$(key Exec)" ] || fail "Exec '$(key Exec)' is not an installed program"
  [ "$(key Icon)" = yuesheng ] || fail "Icon '$(key Icon)' is not the installed icon's name"
  # main.cpp names the application after the entry's file, which makes the window's class.
  [ "$(key StartupWMClass)" = yuesheng ] || fail "StartupWMClass is '$(key StartupWMClass)'"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install layout: all checks passed"
