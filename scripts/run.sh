#!/usr/bin/env bash
# Builds the tool, starts a local InfluxDB server of its own in a private
# network namespace, runs "main 127.0.0.1 demo demo-pw" against it, shows the
# stored point, and stops the server. Run as root on Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build-run" -DCMAKE_BUILD_TYPE=Release -DIC_TESTS=OFF >/dev/null
  cmake --build "$root/build-run" -j "$(nproc)" --target main >/dev/null
  exec "$root/scripts/in-netns.sh" "$0" --inside
fi

# From here on inside the namespace: 127.0.0.1:8086 is this server alone.
dir=$(mktemp -d /tmp/ic-run.XXXXXX)
pid=
# Set before the start, so a server that fails to start leaves no data
# directory behind; the server is gone before its files are removed.
stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    timeout 10 tail --pid="$pid" -f /dev/null || true
  fi
  rm -rf "$dir"
}
trap stop EXIT
pid=$("$root/scripts/start-influxd.sh" "$dir" false)
curl -s -o /dev/null -XPOST http://127.0.0.1:8086/query --data-urlencode "q=CREATE DATABASE tcp"

echo "\$ ./main 127.0.0.1 demo demo-pw"
# Line-buffered, so the echo lines and the traces on stderr come in order.
(cd "$root/build-run" && stdbuf -oL ./main 127.0.0.1 demo demo-pw 2>&1)
echo
echo "stored in database tcp:"
curl -s -G http://127.0.0.1:8086/query --data-urlencode "db=tcp" \
  --data-urlencode "q=SELECT * FROM tcp_reset" -H "Accept: application/csv"
echo
