#!/usr/bin/env bash
# Puts cpp-httplib's single header, of the installed libcpp-httplib-dev version, into DEST
# (default ~/.cache/hushgate/httplib). Debian's binary package splits the library into
# declarations and a shared library built with OpenSSL; the programs compile the header
# themselves instead, without TLS, so they map no TLS library. The header is in the source
# package; it is fetched again only when the installed version changes.
# Usage: cmake/httplib-header.sh [DEST]   Environment: HUSHGATE_DEB_SRC (where sources unpack,
# default ~/.cache/hushgate/deb-src). Needs libcpp-httplib-dev and dpkg-dev (tools/deps.sh).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dest="${1:-$HOME/.cache/hushgate/httplib}"
work="${HUSHGATE_DEB_SRC:-$HOME/.cache/hushgate/deb-src}"

log() { printf 'httplib-header: %s\n' "$*" >&2; }
# shellcheck source=deb-source.sh
source "$here/deb-source.sh"

mkdir -p "$dest"
exec 8>"$dest/.lock"
flock 8

key="httplib=$(srcver libcpp-httplib-dev)"
if [[ -f "$dest/httplib.h" && "$(cat "$dest/.stamp" 2>/dev/null)" == "$key" ]]; then
  exit 0
fi
src="$(fetch_source libcpp-httplib-dev)"
install -m 644 "$src/httplib.h" "$dest/httplib.h.tmp"
mv "$dest/httplib.h.tmp" "$dest/httplib.h"
printf '%s\n' "$key" >"$dest/.stamp"
log "ready: $dest/httplib.h"
