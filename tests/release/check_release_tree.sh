#!/usr/bin/env bash
# The release configuration needs nothing under tests/: a copy of the tree
# without that folder (and without build output) configures, and asks for
# no test framework.
#   check_release_tree.sh SOURCE_DIR
set -euo pipefail
source=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
tar -C "$source" --exclude=./tests --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
[[ ! -e $copy/tests ]]
cmake -S "$copy" -B "$copy/out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVBOARD_RELEASE=ON >/dev/null
if grep -q '^GTest_DIR\|^benchmark_DIR' "$copy/out/CMakeCache.txt"; then
  echo "the release configuration looked for a test framework" >&2
  exit 1
fi
# The firmware presets configure without tests/images too.
cmake -S "$copy" -B "$copy/fw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DBOARD=kestrel >/dev/null
