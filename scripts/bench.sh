#!/usr/bin/env bash
# Builds in Release and runs every benchmark: line building and push beside
# their references (ic_bench), instructions per line under callgrind, the
# tool's whole run beside curl, one-line pushes to a real influxd with
# connections kept or not beside curl and Python, and pushes to several
# VictoriaMetrics nodes (the last three in a private network namespace).
# Prints one table at the end; each row says whether its target is met.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIC_BENCH=ON -DIC_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null || exit 1
log=$(mktemp /tmp/ic-bench.XXXXXX)
trap 'rm -f "$log"' EXIT

echo "== ic_bench (Google Benchmark; medians of 3 repetitions)"
"$build/bench/ic_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_color=false | tee "$log"
# Compressed bodies: libdeflate beside zlib, gzip push beside plain (its
# rows join the table; it repeats each benchmark 5 times itself).
if [ -x "$build/bench/gzip_bench" ]; then
  echo "== gzip_bench (Google Benchmark; medians of 5 repetitions)"
  "$build/bench/gzip_bench" --rows-only --benchmark_color=false | tee -a "$log"
fi

row() {  # what ours reference ratio target met
  printf '| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n' "$@"
}

# Instructions per unit: the difference between 200,000 and 100,000 units,
# so start-up and the precomputation of the floor drop out.
collected() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_unit() {
  local a b
  a=$(collected "$build/bench/lines_count" "$1" 100000 ${2:-})
  b=$(collected "$build/bench/lines_count" "$1" 200000 ${2:-})
  echo $(((b - a) / 100000))
}
echo "== callgrind"
cpu=$(per_unit cpu)
cpu_floor=$(per_unit floor_cpu)
cpu_naive=$(per_unit naive_cpu)
cpu_ts=$(per_unit cpu_ts)
tcp=$(per_unit tcp_reset)
tcp_floor=$(per_unit floor_tcp_reset)
# Under ic_escape(1): names that need no escape, and names that each do.
cpu_esc=$(per_unit cpu_esc)
cpu_spaced=$(per_unit cpu_spaced_esc)
disks=$(per_unit disks)
disks_esc=$(per_unit disks_esc)
# Instructions spent in the trace writer while building lines at level 0.
say0=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*say*' \
  "$build/bench/lines_count" cpu 100000 0 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
say1=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*say*' \
  "$build/bench/lines_count" cpu 1000 1 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')

# A one-line push to an in-process sink, without keep-alive: instructions
# inside ic_push (the sink's thread left out).
push_collected() {
  valgrind --tool=callgrind --toggle-collect=ic_push --callgrind-out-file=/dev/null "$build/bench/push_count" "$1" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
push_instr=$(( ($(push_collected 200) - $(push_collected 100)) / 100 ))

echo "== the tool's whole run beside curl"
tool_row=$("$root/scripts/in-netns.sh" "$build/bench/tool_bench" 101 2>&1 | grep '^|' ||
  row "tool's whole run vs curl" "-" "-" "-" "<= 0.50" "NO")

# Through a real proxy (tinyproxy) beside direct, to the same influxd, in a
# private network namespace: no target, the figures are for the user.
proxy_rows=""
if [ -x "$build/bench/proxy_bench" ]; then
  echo "== a push through tinyproxy beside a direct one"
  proxy_rows=$("$root/scripts/in-netns.sh" "$build/bench/proxy_bench" 2>&1 | grep '^|' ||
    row "proxy push" "-" "-" "-" "(info)" "NO")
fi

# HTTPS: a 64 MiB push over TLS beside plain HTTP and curl, medians of 11.
https_rows=""
if [ -x "$build/bench/https_bench" ]; then
  echo "== HTTPS push beside plain HTTP and curl"
  https_rows=$("$build/bench/https_bench" 11 2>&1 | grep '^|' ||
    row "https push 64 MiB" "-" "-" "-" ">= 0.50" "NO")
fi

# Several servers: a push's time under IC_SERVERS_FAILOVER with the first
# healthy, refusing or dropping SYNs, and 50 agents SPREAD over three
# VictoriaMetrics nodes, one stopped for 30 s (about a minute and a half).
servers_rows=""
if [ -x "$build/bench/servers_bench" ]; then
  echo "== several servers: failover push times, a spread fleet through a stopped node"
  servers_out=$("$root/scripts/in-netns.sh" "$build/bench/servers_bench" 2>&1)
  echo "$servers_out" | grep -v '^| \(failover:\|spread fleet\)'
  servers_rows=$(echo "$servers_out" | grep '^| \(failover:\|spread fleet\)' ||
    row "several servers" "-" "-" "-" "0 lost" "NO")
fi

# Kept connections: 2,000 one-line pushes to a real influxd, plain and
# HTTPS, beside curl and Python's requests; medians of 3 runs.
keepalive_rows=""
if [ -x "$build/bench/keepalive_bench" ]; then
  echo "== one-line pushes to influxd, connections kept or not, beside curl and Python"
  keepalive_out=$("$root/scripts/in-netns.sh" "$build/bench/keepalive_bench" 2000 3 2>&1)
  echo "$keepalive_out" | grep -v '^| keep-alive'
  keepalive_rows=$(echo "$keepalive_out" | grep '^| keep-alive' ||
    row "keep-alive pushes" "-" "-" "-" "<= 1.00" "NO")
fi

# A server on the same machine over its Unix socket beside TCP on loopback:
# one-line pushes to a real influxd, medians of 3 runs; no target.
unix_rows=""
if [ -x "$build/bench/unix_socket_bench" ]; then
  echo "== one-line pushes to influxd over its Unix socket beside TCP"
  unix_out=$("$root/scripts/in-netns.sh" "$build/bench/unix_socket_bench" 2000 3 2>&1)
  echo "$unix_out" | grep -v '^|'
  unix_rows=$(echo "$unix_out" | grep '^|' || row "unix socket push" "-" "-" "-" "(info)" "NO")
fi

echo
echo "== results"
grep '^|' "$log"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { [ "$1" -le "$2" ] && echo yes || echo NO; }
row "cpu line, instructions" "$cpu" "$cpu_floor floor, $cpu_naive naive" "$(ratio "$cpu" "$cpu_floor")" "<= 300" "$(met "$cpu" 300)"
row "timestamped cpu line, extra instr." "$((cpu_ts - cpu))" "$cpu_ts with, $cpu without" "-" "<= 40" "$(met "$((cpu_ts - cpu))" 40)"
row "tcp_reset line, instructions" "$tcp" "$tcp_floor floor" "$(ratio "$tcp" "$tcp_floor")" "(info)" "yes"
row "one-line push, instructions" "$push_instr" "a new connection each" "-" "(info)" "yes"
row "cpu line, ic_escape on, instr." "$cpu_esc" "$cpu off" "$(ratio "$cpu_esc" "$cpu")" "<= 1.10" \
  "$([ $((cpu_esc * 10)) -le $((cpu * 11)) ] && echo yes || echo NO)"
row "disks, ic_escape on, instructions" "$disks_esc" "$disks off" "$(ratio "$disks_esc" "$disks")" "<= 1.10" \
  "$([ $((disks_esc * 10)) -le $((disks * 11)) ] && echo yes || echo NO)"
row "cpu line, every name escaped" "$cpu_spaced" "$cpu off" "$(ratio "$cpu_spaced" "$cpu")" "(info)" "yes"
row "level 0: trace instructions" "${say0:-?}" "${say1:-?} at level 1, 1k lines" "-" "0" "$([ "${say0:-1}" = 0 ] && echo yes || echo NO)"
[ -z "$proxy_rows" ] || echo "$proxy_rows"
echo "$tool_row"
[ -z "$https_rows" ] || echo "$https_rows"
[ -z "$servers_rows" ] || echo "$servers_rows"
[ -z "$keepalive_rows" ] || echo "$keepalive_rows"
[ -z "$unix_rows" ] || echo "$unix_rows"

# --- fleet_bench (opt-in: IC_BENCH_FLEET=1; about 12 minutes) -------------
# 200 spooled agents against a real influxd stopped for 60 s and started
# again, without and with ic_backoff/ic_drain: a sample of one line a second,
# then of 500 lines (the backlog that makes a storm). See bench/README.md.
if [ "${IC_BENCH_FLEET:-0}" = 1 ]; then
  for lines in 1 500; do
    echo
    echo "== fleet_bench: 200 agents, $lines line(s) a second"
    "$root/scripts/in-netns.sh" "$build/bench/fleet_bench" --lines "$lines" ||
      echo "fleet_bench --lines $lines: FAILED (status $?)"
  done
fi
# --- end of fleet_bench ----------------------------------------------------
