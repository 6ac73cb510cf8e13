#!/usr/bin/env bash
# Runs one recorded scenario on the virtual board and compares its timeline
# (stdout) and exit status with what was recorded.
#   check_timeline.sh VBOARD IMAGE_ROOT SCENARIO.args [--record]
# SCENARIO.args holds vboard-run options, whitespace-separated over any
# number of lines, taken literally (no shell expansion); its --board names
# the image IMAGE_ROOT/<board>/<board>.elf. The record is SCENARIO.timeline:
# the exit status on the first line, then the timeline.
set -euo pipefail
vboard=$1 root=$2 scenario=$3 mode=${4:-check}
args=()
while read -r -a words; do
  args+=("${words[@]}")
done <"$scenario"
board=
for ((i = 0; i < ${#args[@]}; ++i)); do
  [[ ${args[i]} == --board ]] && board=${args[i + 1]}
done
[[ -n $board ]] || { echo "$scenario: no --board" >&2; exit 2; }
record=${scenario%.args}.timeline
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
status=0
"$vboard" run "$root/$board/$board.elf" "${args[@]}" >"$actual.out" 2>"$actual.err" || status=$?
{ echo "exit $status"; cat "$actual.out"; } >"$actual"
rm -f "$actual.out"
if [[ $mode == --record ]]; then
  cp "$actual" "$record"
  rm -f "$actual.err"
  exit 0
fi
if ! diff -u "$record" "$actual"; then
  echo "--- stderr of the run:" >&2
  cat "$actual.err" >&2
  rm -f "$actual.err"
  exit 1
fi
rm -f "$actual.err"
