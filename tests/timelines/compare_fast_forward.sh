#!/usr/bin/env bash
# Runs one recorded scenario twice, counting the passes of loops that
# change nothing (the default) and running each of them (--no-fast-forward):
# both must give the recorded timeline and exit status, and the same --stats
# line but for the wall time.
#   compare_fast_forward.sh VBOARD IMAGE_ROOT SCENARIO.args
set -euo pipefail
vboard=$1 root=$2 scenario=$3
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for mode in fast slow; do
  extra=()
  [[ $mode == slow ]] && extra=(--no-fast-forward)
  status=0
  "$vboard" run "$root/$board/$board.elf" "${args[@]}" --stats "${extra[@]}" >"$work/$mode.out" 2>"$work/$mode.err" ||
    status=$?
  { echo "exit $status"; cat "$work/$mode.out"; } >"$work/$mode.timeline"
  grep '^stats ' "$work/$mode.err" | sed 's/ wall_s=[^ ]*//' >"$work/$mode.stats" || true
done
failed=0
diff -u "$record" "$work/slow.timeline" || { echo "--no-fast-forward: the timeline differs from the record" >&2; failed=1; }
diff -u "$record" "$work/fast.timeline" || { echo "the timeline differs from the record" >&2; failed=1; }
if [[ ! -s $work/fast.stats ]] || ! diff -u "$work/slow.stats" "$work/fast.stats"; then
  echo "the --stats lines differ (left: --no-fast-forward)" >&2
  failed=1
fi
exit $failed
