#!/usr/bin/env bash
# Configures and builds the fuzz preset, then runs each target of tests/fuzz for the given
# number of seconds (default 30) over a copy of its seed corpus, with its dictionary when there
# is one. Prints each target's executions and coverage; fails when any target finds a crash
# (the input is kept under build/fuzz/findings/<target>/).
# Usage: tests/fuzz/run.sh [seconds] [target...]   (FUZZ_JOBS=N runs N targets at a time)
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

# One target's run; its verdict goes to $work/verdict ("ok" or the reason it failed).
run_one() {
  local t="$1" work="build/fuzz/findings/$1" rc=0 last execs
  rm -rf "$work"
  mkdir -p "$work/corpus"
  if [[ -d "$here/corpus/$t" ]]; then
    cp "$here/corpus/$t"/* "$work/corpus/"
  fi
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/"
              -timeout=10 -rss_limit_mb=2048)
  [[ -f "$here/$t.dict" ]] && args+=(-dict="$here/$t.dict")
  # Each target has its own temporary folder, so that parallel runs never share a file.
  mkdir -p "$work/tmp"
  TMPDIR="$PWD/$work/tmp" "build/fuzz/tests/fuzz/${t}_fuzz" "${args[@]}" "$work/corpus" \
    >"$work/log" 2>&1 || rc=$?
  # The last status line: executions, coverage, features, corpus size.
  last="$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")"
  echo "$t: executions ${execs:-?}; ${last#*	}" >"$work/summary"
  if ((rc != 0)) || compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null; then
    echo "exit $rc" >"$work/verdict"
  else
    echo ok >"$work/verdict"
  fi
}

# FUZZ_JOBS targets at a time (default 1); each target is one process.
jobs="${FUZZ_JOBS:-1}"
running=0
for t in "${targets[@]}"; do
  echo "== $t: ${seconds}s" >&2
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  work="build/fuzz/findings/$t"
  cat "$work/summary" >&2
  if [[ "$(cat "$work/verdict" 2>/dev/null)" != ok ]]; then
    echo "$t: FAILED ($(cat "$work/verdict" 2>/dev/null || echo "no verdict")); input and log in $work" >&2
    grep -E 'invariant failed|ERROR: |SUMMARY' "$work/log" | head -n 5 >&2 || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash" >&2
