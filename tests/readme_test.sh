#!/usr/bin/env bash
# readme_test.sh BUILD_DIR SOURCE_DIR: every C snippet of README.md compiles
# against the library as built, warnings as errors: a whole program as it
# stands, a snippet without main() as the body of one.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d /tmp/ic-readme.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
awk -v dir="$tmp" '
  /^```c$/ { n++; out = sprintf("%s/snippet%02d.c", dir, n); inside = 1; next }
  /^```$/ && inside { inside = 0; close(out); next }
  inside { print > out }
' "$src/README.md"
libs=(-L"$build" -lic -lm -lstdc++)
grep -q 'IC_CONFIG_GZIP:INTERNAL=1\|IC_GZIP:BOOL=ON' "$build/CMakeCache.txt" && libs+=(-ldeflate)
grep -q 'IC_HTTPS:BOOL=ON' "$build/CMakeCache.txt" && libs+=(-lssl -lcrypto)
count=0
for f in "$tmp"/snippet*.c; do
  [ -e "$f" ] || continue
  if ! grep -q 'int main' "$f"; then
    { printf '#include <ic.h>\n#include <stdio.h>\nint main(void) {\n'; cat "$f"; printf 'return 0;\n}\n'; } >"$f.whole.c"
    mv "$f.whole.c" "$f"
  fi
  if ! cc -std=c11 -Wall -Wextra -Werror -I"$src/ic" "$f" "${libs[@]}" -o "${f%.c}" 2>"$f.err"; then
    echo "README snippet does not compile:"
    cat "$f"
    cat "$f.err"
    exit 1
  fi
  count=$((count + 1))
done
echo "compiled $count snippets"
