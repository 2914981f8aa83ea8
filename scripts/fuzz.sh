#!/usr/bin/env bash
# fuzz.sh --ci | fuzz.sh [SECONDS]: builds the libFuzzer targets with clang
# (ASan + UBSan) and runs each one.
#   --ci     the same work every time, for CI: replays the committed corpus
#            in tests/fuzz/corpus, then a fixed number of executions from a
#            fixed seed, in one process and with no time bound, so that a
#            commit always gets the same verdict.
#   SECONDS  exploration for developers: each target for SECONDS (default
#            30) from the committed corpus.
# Fails on any crash, sanitizer report or broken invariant. The input that
# did it is kept under build-fuzz/artifacts/, the run's corpus and log under
# build-fuzz/runs/ (removed when the run passes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
mode=${1:-30}
case "$mode" in
  --ci) ;;
  '' | *[!0-9]*)
    echo "usage: scripts/fuzz.sh --ci | scripts/fuzz.sh [SECONDS]" >&2
    exit 2
    ;;
esac

# --ci executions per target: one to two minutes each here (spool: under one).
declare -A ci_runs=([calls]=40000 [reply]=40000 [spool]=25000)
# What would make two --ci runs part ways is left out. Comparison tracing:
# the values it learns from include the peer's port and clock readings. The
# per-input time limit: its timer's SIGALRM interrupts socket calls and so
# adds coverage at random; an outer limit stops a hang instead. The
# dictionaries give the words that comparison tracing would find.
ci_flags=(-seed=1 -reload=0 -use_cmp=0 -use_memmem=0 -timeout=0)
ci_limit=900  # seconds per target
common_flags=(-rss_limit_mb=4096)

mkdir -p "$build"
probe="$build/fuzzer-probe"
trap 'rm -f "$probe" "$probe.cpp"' EXIT

# clang without its runtime package (as installed without recommends)
# compiles but cannot link -fsanitize=fuzzer.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe.cpp" -o "$probe" >/dev/null 2>&1
}
updated=0
apt_install() {
  if [[ $updated == 0 ]]; then
    apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
if ! command -v clang++ >/dev/null; then
  apt_install clang
fi
if ! fuzzer_links; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  runtime="libclang-rt-$major-dev"
  apt-cache show "$runtime" >/dev/null 2>&1 || runtime=libclang-rt-dev
  apt_install "$runtime"
  if ! fuzzer_links; then
    echo "fuzz: clang++ cannot link a -fsanitize=fuzzer program, even with $runtime" >&2
    exit 1
  fi
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIC_FUZZ=ON -DIC_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target calls_fuzz reply_fuzz spool_fuzz >/dev/null

runs="$build/runs"
rm -rf "$runs"
mkdir -p "$runs" "$build/artifacts"

failed() {  # target, log
  tail -n 60 "$2"
  echo "fuzzing $1 FAILED (corpus and log under $runs, inputs under $build/artifacts)"
  exit 1
}

for target in calls reply spool; do
  bin="$build/tests/fuzz/${target}_fuzz"
  seeds="$root/tests/fuzz/corpus/$target"
  work="$runs/$target"  # new units go here; the committed seeds stay as they are
  log="$runs/$target.log"
  mkdir -p "$work"
  dict=()
  [[ -f $root/tests/fuzz/dict/$target.dict ]] && dict=(-dict="$root/tests/fuzz/dict/$target.dict")
  flags=("${common_flags[@]}" "${dict[@]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  status=0
  started=$(date +%s.%N)
  if [[ $mode == --ci ]]; then
    mapfile -t inputs < <(find "$seeds" -type f | LC_ALL=C sort)
    echo "== $target: replaying ${#inputs[@]} committed inputs"
    "$bin" "${common_flags[@]}" -timeout=10 "${inputs[@]}" >"$runs/$target-replay.log" 2>&1 ||
      failed "$target" "$runs/$target-replay.log"
    echo "== $target: ${ci_runs[$target]} executions from seed 1"
    timeout --kill-after=30 "$ci_limit" "$bin" "${flags[@]}" "${ci_flags[@]}" -runs="${ci_runs[$target]}" \
      "$work" "$seeds" >"$log" 2>&1 || status=$?
    [[ $status == 124 || $status == 137 ]] && echo "$target: still running after ${ci_limit}s, a hang" >>"$log"
  else
    echo "== $target: fuzzing for ${mode}s"
    "$bin" "${flags[@]}" -timeout=10 -max_total_time="$mode" "$work" "$seeds" >"$log" 2>&1 || status=$?
  fi
  [[ $status == 0 ]] || failed "$target" "$log"
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed -E 's/ exec\/s: [0-9]+ rss: [0-9]+Mb//' || true
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
  echo "   $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')s"
done
rm -rf "$runs"
echo "fuzzing: no faults"
