#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build into a temporary
# prefix, then builds and runs a C program through pkg-config and a C++
# program through find_package(ic) against it.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d /tmp/ic-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in include/ic.h bin/ic-tcp-reset; do
  [ -f "$tmp/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
[ ! -e "$tmp/prefix/bin/main" ] || { echo "a program called main installed"; exit 1; }
[ -x "$tmp/prefix/bin/ic-tcp-reset" ] || { echo "ic-tcp-reset is not executable"; exit 1; }
lib=$(dirname "$(find "$tmp/prefix" -name libic.a | head -n 1)")
[ -f "$lib/libic.a" ] || { echo "missing after install: libic.a"; exit 1; }
[ ! -e "$tmp/prefix/include/ic_internal.h" ] || { echo "internal header installed"; exit 1; }

export PKG_CONFIG_PATH="$lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -o "$tmp/c_consumer" "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs ic)
"$tmp/c_consumer"

cmake -S "$src/tests/consumer" -B "$tmp/cxx" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cxx" >/dev/null
"$tmp/cxx/consumer"

# A C-only CMake project: linked by the C compiler, it still needs nothing
# but the package.
mkdir -p "$tmp/c_src"
cp "$src/tests/consumer/consumer.c" "$tmp/c_src/"
cat >"$tmp/c_src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(ic_c_consumer LANGUAGES C)
find_package(ic 1 REQUIRED)
add_executable(c_consumer consumer.c)
target_link_libraries(c_consumer PRIVATE ic::ic)
CMAKE
cmake -S "$tmp/c_src" -B "$tmp/c" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/c" >/dev/null
"$tmp/c/c_consumer"
