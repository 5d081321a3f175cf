#!/usr/bin/env bash
# Builds the `windows-release` preset (the programs a publisher ships: no development or test
# options compiled in) and checks the result under Wine: `selftest` prints this build's
# version, and `install` refuses each development and test option that test builds accept.
# Fails when anything fails. Usage: tools/windows-release.sh   (from any folder)
# Environment: HUSHGATE_WIN_DEPS (see cmake/win-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/windows-release"
t0=$SECONDS

cmake/win-deps.sh >/dev/null
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release
echo "windows-release: built in $((SECONDS - t0)) s"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[[ "$(cache HUSHGATE_TEST_BUILD)" == OFF ]] || { echo "windows-release: a test build" >&2; exit 1; }
service="$build/src/cmd/hushgate/HushgateService.exe"
[[ -f "$service" && -f "$build/src/cmd/hushgate-ui/Hushgate.exe" ]] ||
  { echo "windows-release: programs missing in $build" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/hushgate-wine-release.XXXXXX")"
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
unset DISPLAY
trap 'timeout 30 wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$WINEPREFIX"
timeout 30 wineserver -p
timeout 300 wineboot -i >"$scratch/wineboot.log" 2>&1 || { cat "$scratch/wineboot.log" >&2; exit 1; }

failed=0
run() { timeout 120 wine "$service" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

expected="Hushgate $(cache HUSHGATE_VERSION) $(cache HUSHGATE_BUILD_DATE)"
out="$(run selftest)" || true
if [[ "$out" == "$expected" ]]; then
  echo "ok    selftest prints \"$expected\""
else
  echo "FAIL  selftest printed \"$out\", not \"$expected\""
  failed=1
fi

# Each option is refused before anything happens (the options are read before elevation or
# any change): the program names it and ends with an error status.
for opt in "-dev" "-term-minutes 5" "-delay-minutes 1" "-window-minutes 1" "-lease-minutes 5" \
  "-simulate-av"; do
  rc=0
  # shellcheck disable=SC2086
  out="$(run install -term-days 1 $opt)" || rc=$?
  name="${opt%% *}"
  if ((rc != 0)) && grep -q -- "option provided but not defined: $name" <<<"$out"; then
    echo "ok    install $opt refused (exit $rc)"
  else
    echo "FAIL  install $opt: exit $rc"
    sed 's/^/      /' <<<"$out"
    failed=1
  fi
done
# Nor are they offered in the option list.
out="$(run install -h)" || true
if grep -q -- '(test)' <<<"$out"; then
  echo "FAIL  install -h lists test options"
  sed 's/^/      /' <<<"$out"
  failed=1
else
  echo "ok    install -h lists no test option"
fi

echo "windows-release: $((SECONDS - t0)) s in all"
((failed == 0))
