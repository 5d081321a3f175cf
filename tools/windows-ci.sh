#!/usr/bin/env bash
# Windows part of CI: cross-builds the `windows` preset with MinGW-w64, then under Wine runs
# every test executable of that build (e2e_test registers HushgateService with Wine's service
# manager, starts it, asks its control API and stops it) and the smoke tests of HushgateService
# (selftest, dev-dns answering real DNS queries on loopback with a native upstream stub behind
# it, and `service` started outside the service manager ending cleanly) and of the window
# program (its window opens; without a WebView2 runtime it ends with a clear message).
# Fails when anything fails. Usage: tools/windows-ci.sh   (from any folder; root or sudo for apt)
# Environment: HUSHGATE_NATIVE_BUILD (native build holding hushgate-dnsstub, default build/dev),
# HUSHGATE_WIN_DEPS (see cmake/win-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/windows"
native="${HUSHGATE_NATIVE_BUILD:-$root/build/dev}"
t0=$SECONDS

step() { printf '\n== windows: %s (%ds)\n' "$*" $((SECONDS - t0)); }
die() {
  printf 'windows: FAILED: %s\n' "$*" >&2
  exit 1
}

step "packages"
tools/deps.sh --windows

step "dependencies (cached in ${HUSHGATE_WIN_DEPS:-$HOME/.cache/hushgate/win-deps})"
cmake/win-deps.sh

step "configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows

# Wine: a private prefix for this run only (the Win32 tests write to its registry).
scratch="$(mktemp -d "${TMPDIR:-/tmp}/hushgate-wine.XXXXXX")"
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
unset DISPLAY
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

step "wine prefix"
# One persistent wineserver for the whole run, so that each program starts quickly.
mkdir -p "$WINEPREFIX"
timeout 30 wineserver -p
timeout 300 wineboot -i >"$scratch/wineboot.log" 2>&1 || {
  cat "$scratch/wineboot.log" >&2
  die "wineboot"
}
# No X server here: windows go to Wine's display-less driver. The desktop that wineboot
# started knew none, so the server starts afresh with it.
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
  die "wine reg add Graphics=null"
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
timeout 30 wineserver -p
# Its services start now, with their output going nowhere (they would hold a later pipe).
timeout 120 wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics >/dev/null 2>&1 ||
  die "wine reg query Graphics"

passed=0
failed=0
check() {  # check NAME COMMAND...: runs one check, counts it, prints its output on failure.
  local name="$1" out="$scratch/check.log"
  shift
  if "$@" >"$out" 2>&1; then
    passed=$((passed + 1))
    printf 'ok    %s\n' "$name"
  else
    failed=$((failed + 1))
    printf 'FAIL  %s\n' "$name"
    sed 's/^/      /' "$out"
  fi
}

step "test executables under Wine"
mapfile -t tests < <(find "$build" -name '*_test.exe' | sort)
for exe in "${tests[@]}"; do
  check "$(basename "$exe")" timeout 600 wine "$exe" --gtest_brief=1
done
((${#tests[@]})) || echo "(no Windows test executables in this build)"

# The smoke tests need HushgateService; they are skipped only while its folder is not in the tree.
if [[ ! -f src/cmd/hushgate/CMakeLists.txt ]]; then
  step "smoke tests skipped: src/cmd/hushgate is not in the tree yet"
else
  step "smoke tests"
  service="$build/src/cmd/hushgate/HushgateService.exe"
  [[ -f "$service" ]] || die "$service was not built"
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

  expected="Hushgate $(cache HUSHGATE_VERSION) $(cache HUSHGATE_BUILD_DATE)"
  selftest() {
    local out
    out="$(timeout 60 wine "$service" selftest | tr -d '\r')"
    echo "selftest printed: $out"
    [[ "$out" == "$expected" ]]
  }
  check "selftest prints \"$expected\"" selftest

  # A blocked name: the first domain of the list embedded in this build.
  blocked="$(awk '!/^#/ && NF { sub(/\r$/, ""); print; exit }' "$(cache HUSHGATE_BLOCKLIST)")"
  [[ -n "$blocked" ]] || die "no domain in the embedded list"
  relayed="relay-check.hushgate-ci.test"

  # The upstream stub is a native program on loopback: Wine uses the host's sockets.
  stub="$native/tests/support/dnsstub/hushgate-dnsstub"
  if [[ ! -x "$stub" ]]; then
    step "native upstream stub (not built in $native yet)"
    [[ -f "$native/build.ninja" ]] || cmake --preset dev >/dev/null
    cmake --build "$native" --target hushgate-dnsstub
  fi
  freeport() {
    python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); break
    except OSError:
        t.close()
print(p)'
  }
  # The stub picks its own port and prints its address first.
  timeout 300 "$stub" -addr 127.0.0.1:0 >"$scratch/stub.out" 2>"$scratch/stub.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [[ -s "$scratch/stub.out" ]] && break
    sleep 0.1
  done
  stubport="$(sed -n '1s/^127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/stub.out")"
  [[ -n "$stubport" ]] || die "hushgate-dnsstub printed no address: $(cat "$scratch/stub.out" "$scratch/stub.log")"
  dnsport="$(freeport)"
  httpport="$(freeport)"
  timeout 300 wine "$service" dev-dns -dns "127.0.0.1:$dnsport" -http "127.0.0.1:$httpport" \
    -upstream "127.0.0.1:$stubport" >"$scratch/dev-dns.log" 2>&1 &
  pids+=($!)

  ask() { dig @127.0.0.1 -p "$1" "$2" A +short +time=2 +tries=1 | tr -d '\r'; }
  ready=0
  for _ in $(seq 1 60); do
    if grep -q 'dev-dns: .* domains' "$scratch/dev-dns.log" && [[ -n "$(ask "$stubport" "$relayed")" ]]; then
      ready=1
      break
    fi
    sleep 1
  done
  if ((!ready)); then
    sed 's/^/  dev-dns: /' "$scratch/dev-dns.log" >&2
    sed 's/^/  stub: /' "$scratch/stub.log" >&2
    die "dev-dns or the upstream stub did not come up within 60 s"
  fi

  blocked_answer() {
    local a
    a="$(ask "$dnsport" "$blocked")"
    echo "A $blocked -> $a"
    [[ "$a" == "127.0.0.1" ]] || return 1
    # dev-dns writes its "blocked:" lines in pieces, at least every 50 ms.
    for _ in $(seq 1 50); do
      grep -q "blocked: $blocked" "$scratch/dev-dns.log" && return 0
      sleep 0.1
    done
    return 1
  }
  check "dev-dns blocks $blocked with 127.0.0.1" blocked_answer
  relayed_answer() {
    local direct via
    direct="$(ask "$stubport" "$relayed")"
    via="$(ask "$dnsport" "$relayed")"
    echo "A $relayed: stub -> $direct, dev-dns -> $via"
    [[ -n "$direct" && "$via" == "$direct" ]]
  }
  check "dev-dns relays $relayed from the upstream stub" relayed_answer
  block_page() {
    python3 - "$httpport" "$blocked" <<'EOF'
import sys, urllib.request, urllib.error
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/", headers={"Host": sys.argv[2]})
try:
    urllib.request.urlopen(req, timeout=10)
    sys.exit("block page answered without 403")
except urllib.error.HTTPError as e:
    print("block page status", e.code)
    sys.exit(0 if e.code == 403 else 1)
EOF
  }
  check "dev-dns serves the block page with 403" block_page

  # `service` started by hand, outside the service manager: the dispatcher refuses at once;
  # the program logs the error and ends with status 1 instead of waiting.
  service_by_hand() {
    local out rc=0
    out="$(timeout 60 wine "$service" service 2>&1 | tr -d '\r')" || rc=$?
    printf '%s\nexit status %d\n' "$out" "$rc"
    ((rc == 1)) && grep -q 'service dispatcher' <<<"$out"
  }
  check "service outside the service manager fails cleanly" service_by_hand

  # The window program: Wine has no WebView2 runtime, so after opening its window (on Wine's
  # display-less driver, set up above) the program ends with the missing-runtime message and
  # status 1. The demo takes a port of its own.
  ui="$build/src/cmd/hushgate-ui/Hushgate.exe"
  [[ -f "$ui" ]] || die "$ui was not built"
  window_without_runtime() {
    local out rc=0 opened missing
    # Into a file: services that Wine starts meanwhile would keep a pipe open.
    timeout 120 wine "$ui" -demo -demo-port 0 >"$scratch/ui.log" 2>&1 || rc=$?
    out="$(tr -d '\r' <"$scratch/ui.log")"
    printf '%s\nexit status %d\n' "$out" "$rc"
    opened="$(grep -n 'window: created, 500x720' <<<"$out" | head -1 | cut -d: -f1)"
    missing="$(grep -n 'fatal: the Microsoft Edge WebView2 Runtime is not installed' <<<"$out" |
      head -1 | cut -d: -f1)"
    ((rc == 1)) && [[ -n "$opened" && -n "$missing" ]] && ((opened < missing))
  }
  check "Hushgate -demo opens its window, then ends for the missing WebView2 runtime" \
    window_without_runtime

  if ((failed)); then
    sed 's/^/  dev-dns: /' "$scratch/dev-dns.log"
  fi
fi

step "done"
echo "wine: $passed passed, $failed failed"
((failed == 0))
