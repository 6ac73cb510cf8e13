#!/usr/bin/env bash
# Installs a built tree into a fresh prefix and runs what was installed:
# bin/vboard and the two images in share/birdboards.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vboard share/birdboards/{kestrel,wagtail}.{elf,hex,bin}; do
  [[ -f $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done
"$prefix/bin/vboard" --version | grep -Eq '^vboard [0-9]+\.[0-9]+\.[0-9]+'
"$prefix/bin/vboard" run "$prefix/share/birdboards/kestrel.elf" --for 0.01 --expect 'led1 on'
"$prefix/bin/vboard" run "$prefix/share/birdboards/wagtail.bin" --for 0.01 --expect 'led1 on' 2>/dev/null
