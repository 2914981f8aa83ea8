#!/usr/bin/env bash
# Runs every test on a fresh Debian machine: installs what is missing,
# builds, runs the suite, then builds and runs it again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Needs root for the installs and for the
# tests that run in a private network namespace (those skip without it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

run_suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DIC_WERROR=ON -DIC_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== tests"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DIC_SANITIZE=ON
