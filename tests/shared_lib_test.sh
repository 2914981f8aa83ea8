#!/usr/bin/env bash
# shared_lib_test.sh BUILD_DIR SOURCE_DIR: configures the sources with
# -DBUILD_SHARED_LIBS=ON in BUILD_DIR/shared-lib, installs that into a
# temporary prefix, and checks what it installed: libic.so with the SONAME
# libic.so.1 and the project's version, no libic.a, exactly the calls of
# ic.h exported, and a C program (pkg-config) and a C++ one (find_package)
# that link it, load it (ldd) and run.
set -euo pipefail
build=$1/shared-lib
src=$2
tmp=$(mktemp -d /tmp/ic-shared.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

cmake -S "$src" -B "$build" -DBUILD_SHARED_LIBS=ON -DIC_TESTS=OFF -DIC_EXAMPLES=OFF -DIC_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target ic_shared main >/dev/null
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
so=$(find "$tmp/prefix" -name 'libic.so.*.*.*' | head -n 1)
[ -n "$so" ] || fail "no libic.so.X.Y.Z installed"
lib=$(dirname "$so")
[ -z "$(find "$tmp/prefix" -name libic.a)" ] || fail "libic.a installed beside libic.so"
if [ ! -L "$lib/libic.so.1" ] || [ ! -L "$lib/libic.so" ]; then fail "libic.so.1 and libic.so are not links"; fi
version=$(sed -n 's/^set(CMAKE_PROJECT_VERSION \(.*\))$/\1/p;s/^CMAKE_PROJECT_VERSION:STATIC=\(.*\)$/\1/p' \
  "$build/CMakeCache.txt" | head -n 1)
[ "$(basename "$so")" = "libic.so.$version" ] || fail "$(basename "$so") is not libic.so.$version"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libic.so.1 ] || fail "SONAME is '$soname', not libic.so.1"

# The exported symbols are the calls that ic.h declares, all and only them.
nm -D --defined-only "$so" | awk '{ print $NF }' | sort >"$tmp/exported"
sed -n 's/^[a-z][a-z ]*[ *]\(ic_[a-z_0-9]*\)(.*/\1/p' "$src/ic/ic.h" | sort >"$tmp/declared"
[ -s "$tmp/declared" ] || fail "no call found in ic.h"
if ! diff "$tmp/declared" "$tmp/exported" >"$tmp/diff"; then
  echo "exported symbols (>) differ from the calls of ic.h (<):"
  cat "$tmp/diff"
  exit 1
fi
echo "exports $(wc -l <"$tmp/exported") calls and nothing else"

# A C program through pkg-config, found by the loader in the prefix.
export PKG_CONFIG_PATH="$lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$tmp/c_consumer" "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs ic)
LD_LIBRARY_PATH="$lib" ldd "$tmp/c_consumer" | grep -q "libic.so.1 => $lib/libic.so.1" ||
  fail "the C consumer does not load $lib/libic.so.1: $(LD_LIBRARY_PATH="$lib" ldd "$tmp/c_consumer")"
LD_LIBRARY_PATH="$lib" "$tmp/c_consumer"

# A C++ program through find_package(ic): the package's ic::ic is the
# shared library (CMake gives the program its path).
cmake -S "$src/tests/consumer" -B "$tmp/cxx" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cxx" >/dev/null
ldd "$tmp/cxx/consumer" | grep -q "libic.so.1 => $lib/libic.so.1" ||
  fail "the C++ consumer does not load $lib/libic.so.1: $(ldd "$tmp/cxx/consumer")"
"$tmp/cxx/consumer"
