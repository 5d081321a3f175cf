#!/usr/bin/env bash
# Packs a Windows release into the folder a publisher uploads: builds the `windows-release`
# preset, copies both programs and the third-party notice, and signs the release document
# for them with hushgate-sign (which checks it as the product will before writing it).
#
# Usage: tools/sign/pack-release.sh -out DIR -secret FILE -key-id N -seq N -expires YYYY-MM-DD
#          -base URL [-kind fix|feature] [-rollout 1-100] [-notes TEXT]
#   -base: the download host's address of the folder that will hold the programs
#          (for example https://download.example.org/v0.2.0); the version is the build's own.
# Environment: HUSHGATE_NATIVE_BUILD (a native build folder for hushgate-sign and listbuild,
# default build/release, configured with the same release settings as the Windows build).
# The folder then holds HushgateService.exe, Hushgate.exe, THIRD-PARTY-NOTICES.txt and
# release.json; see tools/sign/README.md for where each goes.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
win="$root/build/windows-release"
native="${HUSHGATE_NATIVE_BUILD:-$root/build/release}"

die() { echo "pack-release: $*" >&2; exit 1; }

out="" secret="" keyid="" seq="" expires="" base="" kind="fix" rollout="100" notes=""
while (($#)); do
  case "$1" in
    -out) out="$2" ;;
    -secret) secret="$2" ;;
    -key-id) keyid="$2" ;;
    -seq) seq="$2" ;;
    -expires) expires="$2" ;;
    -base) base="$2" ;;
    -kind) kind="$2" ;;
    -rollout) rollout="$2" ;;
    -notes) notes="$2" ;;
    *) die "unknown option $1 (see the usage at the top of this script)" ;;
  esac
  shift 2 || die "option $1 needs a value"
done
for v in out secret keyid seq expires base; do
  [[ -n "${!v}" ]] || die "-${v/keyid/key-id} is required"
done
[[ ! -e "$out" ]] || die "$out exists already; pack into a fresh folder"

cmake/win-deps.sh >/dev/null
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release
cache() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
[[ "$(cache HUSHGATE_TEST_BUILD "$win")" == OFF ]] || die "$win is a test build"

if [[ ! -f "$native/build.ninja" ]]; then
  [[ "$native" == "$root/build/release" ]] || die "$native is not configured"
  cmake --preset release >/dev/null
fi
# The signing tool must share the Windows build's channel: key, prefix and origins.
for setting in HUSHGATE_RELEASE_KEY HUSHGATE_RELEASE_MORE_KEYS HUSHGATE_RELEASE_CONTEXT HUSHGATE_UPDATE_SITE HUSHGATE_DOWNLOAD_HOST; do
  [[ "$(cache "$setting" "$native")" == "$(cache "$setting" "$win")" ]] ||
    die "$setting differs between $native and $win"
done
cmake --build "$native" --target hushgate-sign blocklist_notice

version="$(cache HUSHGATE_VERSION "$win")"
mkdir -p "$out"
cp "$win/src/cmd/hushgate/HushgateService.exe" "$win/src/cmd/hushgate-ui/Hushgate.exe" "$out/"
cp "$native/THIRD-PARTY-NOTICES-blocklist.txt" "$out/THIRD-PARTY-NOTICES.txt"
args=(release -secret "$secret" -key-id "$keyid" -seq "$seq" -expires "$expires"
      -version "$version" -kind "$kind" -rollout "$rollout" -base "$base"
      -build-date "$(cache HUSHGATE_BUILD_DATE "$win")" -out "$out/release.json")
[[ -z "$notes" ]] || args+=(-notes "$notes")
(cd "$out" && "$native/tools/sign/hushgate-sign" "${args[@]}" HushgateService.exe Hushgate.exe) ||
  { rm -rf "$out"; die "signing failed; nothing packed"; }
# Verified with this channel's own keys, as the installed programs will verify it.
"$native/tools/sign/hushgate-sign" verify -kind release "$out/release.json" >/dev/null ||
  { rm -rf "$out"; die "the document does not verify with this build's keys (wrong -secret or -key-id?); nothing packed"; }
echo "pack-release: version $version packed into $out:"
ls -l "$out"
