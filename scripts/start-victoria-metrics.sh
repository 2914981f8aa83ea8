#!/usr/bin/env bash
# start-victoria-metrics.sh DIR [PORT [USER PASSWORD]]: starts a
# VictoriaMetrics server of its own, with its data under DIR/data, HTTP on
# 127.0.0.1:PORT (8428 by default), its log in DIR/victoria-metrics.log and,
# with USER and PASSWORD, HTTP Basic auth on (for every path but /health and
# /ping). Waits (bounded) for /health, then prints the server's pid and
# records it in DIR/victoria-metrics.pid and, when set, adds it to
# $IC_VM_PIDFILE (one pid a line: several may run at once).
# Meant to run inside a private network namespace (scripts/in-netns.sh).
#
# Reading rows back: the server answers 204 to lines it could not parse and
# only logs them. A new series shows in /api/v1/export some 10 s after its
# write unless /internal/force_flush is asked first, and export's default
# end is the current whole second, so pass end= (e.g. an hour ahead).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: scripts/start-victoria-metrics.sh DIR [PORT [USER PASSWORD]]" >&2
  exit 2
fi
dir=$1
port=${2:-8428}
user=${3:-}
password=${4:-}
if [ -n "$user" ] && [ -z "$password" ]; then
  echo "start-victoria-metrics.sh: USER needs PASSWORD" >&2
  exit 2
fi
command -v victoria-metrics >/dev/null || { echo "victoria-metrics is not installed" >&2; exit 2; }
# On a busy port the probe below would be answered by the other server
# while this one dies, so a busy port is refused first (curl's 7: nothing
# listens there).
busy=0
curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" || busy=$?
if [ "$busy" != 7 ]; then
  echo "start-victoria-metrics.sh: something listens on 127.0.0.1:$port already" >&2
  exit 1
fi
mkdir -p "$dir"
# -retentionPeriod=100y: rows older than the retention (by default a month)
#   are dropped with only a line in the log; this lets a test use any stamp
#   from 1970 on (more than two days ahead stays refused).
# -search.latencyOffset=0s, -search.disableCache: queries see the newest
#   rows, not a view 30 s behind or one cached before the last write.
# -selfScrapeInterval=0, -loggerErrorsPerSecondLimit=0: their defaults,
#   pinned: no rows of its own mixed with the test's, and every line it
#   rejects logged, for the test to read.
args=(
  -storageDataPath "$dir/data"
  -httpListenAddr "127.0.0.1:$port"
  -retentionPeriod 100y
  -search.latencyOffset 0s
  -search.disableCache
  -selfScrapeInterval 0
  -loggerErrorsPerSecondLimit 0
)
probe=()
if [ -n "$user" ]; then
  args+=(-httpAuth.username "$user" -httpAuth.password "$password")
  # /health needs none, but may in another version.
  probe=(--user "$user:$password")
fi
victoria-metrics "${args[@]}" >"$dir/victoria-metrics.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/victoria-metrics.pid"
[ -n "${IC_VM_PIDFILE:-}" ] && echo "$pid" >>"$IC_VM_PIDFILE"
for _ in $(seq 1 300); do
  if curl -sf -o /dev/null --max-time 1 "${probe[@]}" "http://127.0.0.1:$port/health"; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "victoria-metrics did not answer /health; its log:" >&2
tail -n 20 "$dir/victoria-metrics.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
