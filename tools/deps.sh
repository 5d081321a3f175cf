#!/usr/bin/env bash
# Installs with apt whatever the build and the tests need and is missing (Debian 12), then
# prepares cpp-httplib's single header from Debian's source package (cmake/httplib-header.sh,
# cached in ~/.cache/hushgate/httplib).
# Usage: tools/deps.sh [--windows] [--fuzz] [--browser]   (--windows adds the MinGW-w64 cross
# compiler and Wine; --fuzz adds clang 16 and its libFuzzer and sanitizer runtimes for the fuzz
# preset; --browser adds Chromium, node where missing, and playwright-core in tests/web for the
# browser tests of the window's page)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
browser=0

pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libboost1.81-dev libcpp-httplib-dev libfmt-dev nlohmann-json3-dev libsodium-dev libargon2-dev
      libcurl4-openssl-dev libssl-dev dpkg-dev argon2 dnsutils python3 openssl publicsuffix
      libgtk-3-dev libwebkit2gtk-4.1-dev xvfb)
for opt in "$@"; do
  case "$opt" in
    --windows)
      pkgs+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
             autoconf automake libtool make) ;;
    --fuzz) pkgs+=(clang-16 libclang-rt-16-dev) ;;
    --browser)
      browser=1
      pkgs+=(chromium)
      command -v npm >/dev/null || pkgs+=(nodejs npm) ;;
    *) echo "deps.sh: unknown option $opt" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/../cmake/httplib-header.sh"

if ((browser)); then
  # The version pinned in tests/web/package-lock.json, into tests/web/node_modules.
  # Without the registry the browser tests are skipped (and say so); the rest still runs.
  npm ci --prefix "$here/../tests/web" --no-audit --no-fund --loglevel=error ||
    echo "deps.sh: playwright-core not installed; the browser tests will be skipped" >&2
fi
