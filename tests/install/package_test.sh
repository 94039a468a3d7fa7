#!/usr/bin/env bash
# Builds the Debian package into a temporary directory and checks its control data and
# that it carries exactly what `cmake --install` puts under /usr:
#   package_test.sh CMAKE CPACK BUILD_DIR
set -euo pipefail
cmake=$1 cpack=$2 build=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb"; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = yuesheng ] || fail "Package is '$(field Package)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
# Linked libraries (through dpkg-shlibdeps) and what runs or loads without linking.
for need in libqt6widgets6 libqt6webenginecore6 libcurl4 libstdc++6 libopencc1.1 libicu72 \
            libopencc-data libqt6webenginecore6-bin qt6-qpa-plugins qt6-translations-l10n fonts-wqy-microhei xdg-utils; do
  grep -qxF "$need" <<<"$names" || fail "Depends lacks $need: $depends"
done

# The same files as an install under /usr, owned by root.
DESTDIR="$work/tree" "$cmake" --install "$build" --prefix /usr >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "FAIL: cmake --install"; exit 1; }
diff <(cd "$work/tree" && find . ! -type d | sort) \
     <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) ||
  fail "package contents differ from the install tree (< install, > package)"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' ||
  fail "files not owned by root"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package: all checks passed"
