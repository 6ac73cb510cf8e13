#!/usr/bin/env bash
# Builds everything and runs the kestrel image on the virtual board for 5
# seconds: key 2 released at 1.1 s (LED 1 on), then key 1 at 2.1 s (LED 1 off,
# CAN frame 0x123 acknowledged by the peer node). Extra arguments are passed
# on to `vboard run`, a --for of their own replacing the 5 seconds (for
# example: --for 10 --can 4000=321#AABB). stdout is the timeline only.
set -euo pipefail
cd "$(dirname "$0")/.."

# What setting up and building say goes to stderr: stdout is the timeline
# alone, for a pipe or a file.
scripts/setup.sh >&2
cmake --preset host >&2
cmake --build --preset host >&2

duration=(--for 5)
for arg in "$@"; do
  if [[ $arg == --for || $arg == --for=* ]]; then
    duration=()
  fi
done
build/host/vboard run build/kestrel/kestrel.elf --board kestrel "${duration[@]}" \
  --press 2@1000+100 --press 1@2000+100 "$@"
