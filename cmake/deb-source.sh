# Sourced by the dependency scripts: unpacks Debian source packages of installed binary
# packages. Needs `work` (the folder the sources go to) and a `log` function; root or sudo
# to add a deb-src entry when apt has none.

sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo

# srcver PACKAGE: the source package version of an installed binary package.
srcver() { dpkg-query -W -f='${source:Version}' "$1"; }
srcname() { dpkg-query -W -f='${source:Package}' "$1"; }

# Debian source packages need a deb-src entry; add one beside the main Debian source.
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    return
  fi
  local list=/etc/apt/sources.list.d/hushgate-deb-src.sources
  log "adding $list"
  $sudo tee "$list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  $sudo apt-get update -qq
}

# fetch_source BINARY_PACKAGE: unpacks the source package of the installed version under $work
# and prints its folder; fails when the mirror cannot supply it.
fetch_source() {
  local name ver upstream dir
  name="$(srcname "$1")"
  ver="$(srcver "$1")"
  upstream="${ver#*:}"
  upstream="${upstream%-*}"
  dir="$work/$name-$upstream"
  if [[ ! -d "$dir" ]]; then
    ensure_deb_src
    log "fetching source $name $ver"
    mkdir -p "$work"
    if ! (cd "$work" && rm -rf "${name:?}"-* "${name:?}"_* &&
      apt-get source -qq --only-source "$name=$ver" >/dev/null 2>"$work/$name.log"); then
      grep '^E:' "$work/$name.log" >&2 || cat "$work/$name.log" >&2
      return 1
    fi
  fi
  if [[ ! -d "$dir" ]]; then
    log "source folder $dir missing after apt-get source"
    return 1
  fi
  printf '%s\n' "$dir"
}
