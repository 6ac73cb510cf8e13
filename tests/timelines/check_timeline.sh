#!/usr/bin/env bash
# Runs one recorded scenario on the virtual board and compares its timeline
# (stdout) and exit status with what was recorded.
#   check_timeline.sh VBOARD IMAGE_ROOT SCENARIO.args [--record | --both-ways]
# SCENARIO.args holds vboard-run options, whitespace-separated over any
# number of lines, taken literally (no shell expansion); its --board names
# the image IMAGE_ROOT/<board>/<board>.elf. The record is SCENARIO.timeline:
# the exit status on the first line, then the timeline.
# --both-ways runs it twice, counting the passes of loops that change nothing
# (the default) and running each of them (--no-fast-forward): both must give
# the record, and the same --stats line but for the wall time.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME [OPTION...]: NAME.timeline (exit status, then stdout), NAME.err,
# NAME.stats (the --stats line without the wall time, when asked for).
run() {
  local name=$1 status=0
  shift
  "$vboard" run "$root/$board/$board.elf" "${args[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  { echo "exit $status"; cat "$work/$name.out"; } >"$work/$name.timeline"
  { grep '^stats ' "$work/$name.err" || true; } | sed 's/ wall_s=[^ ]*//' >"$work/$name.stats"
}

# matches NAME: NAME's timeline is the record; else the diff and its stderr.
matches() {
  diff -u "$record" "$work/$1.timeline" && return 0
  echo "--- stderr of the run ($1):" >&2
  cat "$work/$1.err" >&2
  return 1
}

case $mode in
  --record)
    run actual
    cp "$work/actual.timeline" "$record"
    ;;
  check)
    run actual
    matches actual || exit 1
    ;;
  --both-ways)
    run fast --stats
    run slow --stats --no-fast-forward
    failed=0
    matches slow || { echo "--no-fast-forward: the timeline differs from the record" >&2; failed=1; }
    matches fast || { echo "the timeline differs from the record" >&2; failed=1; }
    if [[ ! -s $work/fast.stats ]] || ! diff -u "$work/slow.stats" "$work/fast.stats"; then
      echo "the --stats lines differ (left: --no-fast-forward)" >&2
      failed=1
    fi
    exit $failed
    ;;
  *)
    echo "usage: $0 VBOARD IMAGE_ROOT SCENARIO.args [--record | --both-ways]" >&2
    exit 2
    ;;
esac
