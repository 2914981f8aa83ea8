#!/usr/bin/env bash
# Static analysis of the library and the tool: clang-tidy (checks in
# .clang-tidy, every warning an error) and cppcheck. Exits non-zero on any
# finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v clang-tidy >/dev/null || need+=(clang-tidy)
command -v cppcheck >/dev/null || need+=(cppcheck)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
build="$root/build-lint"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DIC_TESTS=OFF >/dev/null
sources=("$root"/ic/*.cpp "$root/tool/main.cpp")
echo "== clang-tidy"
if ! out=$(clang-tidy --quiet -p "$build" "${sources[@]}" 2>&1); then
  echo "$out" | grep -v 'warnings generated'
  exit 1
fi
echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 --std=c++17 \
  --quiet -I "$root/ic" "${sources[@]}"
echo "lint: clean"
