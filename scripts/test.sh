#!/usr/bin/env bash
# Every test: installs what is missing, builds both images and the host tree,
# then runs the host unit tests, the virtual-board self-tests and the board tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset host
cmake --build --preset host
ctest --preset host "$@"
