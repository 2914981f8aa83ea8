#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang (ASan + UBSan)
# and runs each for SECONDS (default 30) from the seed corpus in tests/fuzz.
# Fails on any crash, sanitizer report or broken invariant; the input that
# did it is kept under build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build="$root/build-fuzz"
if ! command -v clang++ >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIC_FUZZ=ON -DIC_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target calls_fuzz reply_fuzz >/dev/null
mkdir -p "$build/artifacts"
for target in calls reply; do
  corpus=$(mktemp -d /tmp/ic-fuzz-$target.XXXXXX)
  echo "== fuzzing $target for ${seconds}s"
  if ! "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$corpus" "$root/tests/fuzz/corpus/$target" >"$corpus.log" 2>&1; then
    tail -n 60 "$corpus.log"
    echo "fuzzing $target FAILED"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$corpus.log" || true
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzzing: no faults"
