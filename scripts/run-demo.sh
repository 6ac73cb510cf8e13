#!/usr/bin/env bash
# Builds everything and runs the kestrel image on the virtual board for a few
# seconds, with a press of key 1 and then of key 2. Extra arguments are passed
# on to `vboard run` (for example: --for 10, or --can 4000=321#AABB).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host
build/host/vboard run build/kestrel/kestrel.elf --board kestrel --for 5 \
  --press 1@1000+100 --press 2@3000+100 "$@"
