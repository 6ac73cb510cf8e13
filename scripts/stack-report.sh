#!/usr/bin/env bash
# Worst-case main-stack depth of a firmware image, proven from the image and
# the compiler's per-function figures: a table by interrupt level, then
# `worst-case <N> B of <M> B stack`. Build first (the images' presets write
# the .ci files and link maps it reads). Options: see --help.
#   scripts/stack-report.sh build/kestrel/kestrel.elf
set -euo pipefail
exec python3 "$(dirname "$0")/stack_analysis.py" "$@"
