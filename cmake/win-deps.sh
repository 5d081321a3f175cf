#!/usr/bin/env bash
# Prepares HUSHGATE_WIN_DEPS (default ~/.cache/hushgate/win-deps) for the Windows build:
#   include/  fmt, nlohmann (from the installed Debian packages), the single-header
#             cpp-httplib (tests only), sodium, argon2, gtest, gmock
#   boost-include/boost  a link to the installed Boost headers (Asio, Beast: header-only), in a
#             folder of its own so that the cross compiler sees nothing else of /usr/include
#   lib/      libsodium.a, libargon2.a, libgtest.a, libgtest_main.a, libgmock.a (MinGW, static)
# The C libraries and httplib.h come from Debian's source packages of the installed versions.
# Each part is rebuilt only when its stamp (package versions, compiler, recipe) changes.
# Needs: tools/deps.sh --windows (MinGW-w64, dpkg-dev, make); root or sudo to add a deb-src entry.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
deps="${HUSHGATE_WIN_DEPS:-$HOME/.cache/hushgate/win-deps}"
work="${HUSHGATE_WIN_SRC:-$(dirname "$deps")/win-src}"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"
jobs="${HUSHGATE_JOBS:-2}"
# Bump when a recipe below changes, so cached parts are rebuilt.
recipe=1

mkdir -p "$deps/include" "$deps/lib" "$deps/stamps" "$work"
exec 9>"$deps/.lock"
flock 9

log() { printf 'win-deps: %s\n' "$*" >&2; }

# srcver, srcname, ensure_deb_src, fetch_source (into $work).
# shellcheck source=deb-source.sh
source "$here/deb-source.sh"
toolchain="$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)"

# fresh NAME KEY: true when part NAME must be (re)built for KEY.
fresh() { [[ "$(cat "$deps/stamps/$1" 2>/dev/null)" != "$2" ]]; }
done_stamp() { printf '%s\n' "$2" >"$deps/stamps/$1"; }

# argon2_source: argon2's source package, or, when the mirror lacks its upstream tarball, the
# same reference implementation as bundled in cryptsetup's source package. Prints a folder with
# include/argon2.h and src/.
argon2_source() {
  local src
  if src="$(fetch_source libargon2-dev)"; then
    printf '%s\n' "$src"
    return
  fi
  log "argon2 source unavailable; using the copy bundled in cryptsetup's source package"
  local dir="$work/argon2-from-cryptsetup"
  if [[ ! -f "$dir/src/argon2.c" ]]; then
    ensure_deb_src
    (cd "$work" && rm -rf cryptsetup_* cryptsetup-* "$dir" &&
      apt-get source -qq --download-only cryptsetup >/dev/null 2>"$work/cryptsetup.log") || {
      cat "$work/cryptsetup.log" >&2
      return 1
    }
    local orig
    orig="$(ls "$work"/cryptsetup_*.orig.tar.*)"
    mkdir -p "$dir/include" "$dir/src"
    tar -xf "$orig" -C "$dir/src" --strip-components=4 --wildcards '*/lib/crypto_backend/argon2/*'
    cp "$dir/src/argon2.h" "$dir/include/"
  fi
  printf '%s\n' "$dir"
}

# Header-only libraries, copied from the installed packages.
key="recipe=$recipe fmt=$(srcver libfmt-dev) json=$(srcver nlohmann-json3-dev)"
if fresh headers "$key"; then
  log "copying fmt, nlohmann headers"
  rm -rf "$deps/include/asio" "$deps/include/asio.hpp" "$deps/include/fmt" "$deps/include/nlohmann"
  cp -a /usr/include/fmt /usr/include/nlohmann "$deps/include/"
  done_stamp headers "$key"
fi
mkdir -p "$deps/boost-include"
ln -sfn /usr/include/boost "$deps/boost-include/boost"

# cpp-httplib: Debian's binary package splits it into declarations and a shared library; the
# upstream single header is in the source package.
key="recipe=$recipe httplib=$(srcver libcpp-httplib-dev)"
if fresh httplib "$key"; then
  src="$(fetch_source libcpp-httplib-dev)"
  install -m 644 "$src/httplib.h" "$deps/include/httplib.h"
  done_stamp httplib "$key"
fi

# libsodium, static, with its own configure.
key="recipe=$recipe sodium=$(srcver libsodium-dev) cc=$toolchain"
if fresh sodium "$key"; then
  src="$(fetch_source libsodium-dev)"
  log "building libsodium for $host (a few minutes)"
  build="$work/sodium-build"
  rm -rf "$build" "$deps/include/sodium" "$deps/include/sodium.h" "$deps/lib/libsodium".*
  mkdir -p "$build"
  # Debian's source carries no generated configure script.
  if [[ ! -x "$src/configure" ]]; then
    (cd "$src" && autoreconf -fi >"$build/autoreconf.log" 2>&1) || {
      cat "$build/autoreconf.log" >&2
      exit 1
    }
  fi
  (cd "$build" &&
    "$src/configure" --host=$host CC="$cc" --prefix="$deps" --disable-shared --enable-static \
      --disable-dependency-tracking --disable-pie CFLAGS="-O2" >configure.log 2>&1 &&
    make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) || {
    tail -n 40 "$build"/*.log >&2
    exit 1
  }
  rm -rf "$deps/lib/pkgconfig" "$deps/lib/libsodium.la"
  done_stamp sodium "$key"
fi

# libargon2, static: its reference C files compiled directly (the SSE2 path: any x86-64 has it).
key="recipe=$recipe argon2=$(srcver libargon2-dev) cc=$toolchain"
if fresh argon2 "$key"; then
  src="$(argon2_source)"
  log "building libargon2 for $host"
  build="$work/argon2-build"
  rm -rf "$build"
  mkdir -p "$build"
  objs=()
  for f in argon2 core blake2/blake2b thread encoding opt; do
    o="$build/$(basename "$f").o"
    "$cc" -std=c89 -O3 -Wall -pthread -I"$src/include" -I"$src/src" -c "$src/src/$f.c" -o "$o"
    objs+=("$o")
  done
  rm -f "$deps/lib/libargon2.a"
  "$host-ar" rcs "$deps/lib/libargon2.a" "${objs[@]}"
  install -m 644 "$src/include/argon2.h" "$deps/include/argon2.h"
  done_stamp argon2 "$key"
fi

# GoogleTest and GoogleMock from the sources Debian ships in /usr/src/googletest.
key="recipe=$recipe gtest=$(srcver libgtest-dev) cc=$toolchain"
if fresh gtest "$key"; then
  log "building googletest for $host"
  build="$work/gtest-build"
  rm -rf "$build" "$deps/include/gtest" "$deps/include/gmock" "$deps/lib"/libg{test,mock}*.a
  cmake -S /usr/src/googletest -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON \
    >"$work/gtest-configure.log" 2>&1 || {
    cat "$work/gtest-configure.log" >&2
    exit 1
  }
  cmake --build "$build" -j"$jobs" >"$work/gtest-build.log" 2>&1 || {
    tail -n 40 "$work/gtest-build.log" >&2
    exit 1
  }
  cmake --install "$build" >/dev/null
  rm -rf "$deps/lib/cmake" "$deps/lib/pkgconfig"
  done_stamp gtest "$key"
fi

log "ready: $deps"
