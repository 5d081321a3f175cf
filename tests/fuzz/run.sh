#!/usr/bin/env bash
# Configures and builds the fuzz preset, then runs each target of tests/fuzz for the given
# number of seconds (default 30) over a copy of its seed corpus, with its dictionary when there
# is one. Prints each target's executions and coverage; fails when any target finds a crash
# (the input is kept under build/fuzz/findings/<target>/).
# Usage: tests/fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-30}"
shift || true
here=tests/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$here"/*_fuzz.cc; do
    n="$(basename "$f" _fuzz.cc)"
    targets+=("$n")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failed=()
for t in "${targets[@]}"; do
  work="build/fuzz/findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  if [[ -d "$here/corpus/$t" ]]; then
    cp "$here/corpus/$t"/* "$work/corpus/"
  fi
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/"
        -timeout=10 -rss_limit_mb=2048)
  [[ -f "$here/$t.dict" ]] && args+=(-dict="$here/$t.dict")
  echo "== $t: ${seconds}s" >&2
  rc=0
  "build/fuzz/tests/fuzz/${t}_fuzz" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  # The last status line: executions, coverage, features, corpus size.
  last="$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")"
  echo "$t: executions ${execs:-?}; ${last#*	}" >&2
  if ((rc != 0)) || compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null; then
    echo "$t: FAILED (exit $rc); input and log in $work" >&2
    grep -E 'invariant failed|ERROR: |SUMMARY' "$work/log" | head -n 5 >&2 || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash" >&2
