#!/usr/bin/env bash
# start-influxd.sh DIR [AUTH [CERT KEY]]: starts an InfluxDB 1.x server of its
# own, with data, meta and WAL under DIR, HTTP on 127.0.0.1:8086 (or on
# IC_INFLUXD_PORT, its backup service then on that port + 2), reporting,
# the monitor store and the HTTP access log off, and AUTH ("true"/"false") as
# auth-enabled. With CERT and KEY (PEM files) it speaks HTTPS instead, with
# that certificate and private key. IC_INFLUXD_HTTP_LOG=true turns the access
# log on, for a test that checks what a client sent: one line a request on
# the server's stderr, so in DIR/influxd.log, with the user's name (from ?u=
# or Basic auth) but never the password (?p= shows as p=%5BREDACTED%5D).
# IC_INFLUXD_MAX_BODY=N sets [http] max-body-size (influxd's own default,
# 25000000 bytes, when unset).
# IC_INFLUXD_SOCKET=PATH serves HTTP on a Unix socket at PATH too, with mode
# IC_INFLUXD_SOCKET_MODE (0777 when unset; the socket's mode is its access
# control).
# Waits (bounded) for /ping, then prints the server's pid and records it in
# DIR/influxd.pid and, when set, in $IC_INFLUXD_PIDFILE. Meant to run inside
# a private network namespace (scripts/in-netns.sh).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: scripts/start-influxd.sh DIR [AUTH [CERT KEY]]" >&2
  exit 2
fi
dir=$1
auth=${2:-false}
cert=${3:-}
key=${4:-}
port=${IC_INFLUXD_PORT:-8086}
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65533 ] ||
  { echo "start-influxd.sh: IC_INFLUXD_PORT must be a port of 1..65533" >&2; exit 2; }
http_log=${IC_INFLUXD_HTTP_LOG:-false}
case "$http_log" in
  true | false) ;;
  *) echo "start-influxd.sh: IC_INFLUXD_HTTP_LOG must be true or false" >&2; exit 2 ;;
esac
socket_path=${IC_INFLUXD_SOCKET:-}
socket_mode=${IC_INFLUXD_SOCKET_MODE:-0777}
[[ $socket_mode =~ ^[0-7]{4}$ ]] || { echo "start-influxd.sh: IC_INFLUXD_SOCKET_MODE must be four octal digits" >&2; exit 2; }
socket_lines=
if [ -n "$socket_path" ]; then
  socket_lines="unix-socket-enabled = true
  bind-socket = \"$socket_path\"
  unix-socket-permissions = \"$socket_mode\""
fi
max_body=${IC_INFLUXD_MAX_BODY:-}
max_body_line=
if [ -n "$max_body" ]; then
  [[ $max_body =~ ^[0-9]+$ ]] || { echo "start-influxd.sh: IC_INFLUXD_MAX_BODY must be a number" >&2; exit 2; }
  max_body_line="max-body-size = $max_body"
fi
https=false
scheme=http
# The probe only asks whether the server answers; whether its certificate
# is right is for the caller to judge, so it does not check it.
probe=()
if [ -n "$cert" ]; then
  [ -n "$key" ] || { echo "start-influxd.sh: CERT needs KEY" >&2; exit 2; }
  https=true
  scheme=https
  probe=(--insecure)
fi
command -v influxd >/dev/null || { echo "influxd is not installed" >&2; exit 2; }
mkdir -p "$dir"
cat >"$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$((port + 2))"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$port"
  auth-enabled = $auth
  log-enabled = $http_log
  https-enabled = $https
  https-certificate = "$cert"
  https-private-key = "$key"
  $max_body_line
  $socket_lines
CONF
influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/influxd.pid"
# One line a server there: several may run at once.
[ -n "${IC_INFLUXD_PIDFILE:-}" ] && echo "$pid" >>"$IC_INFLUXD_PIDFILE"
for _ in $(seq 1 300); do
  if curl -s -o /dev/null --max-time 1 "${probe[@]}" "$scheme://127.0.0.1:$port/ping"; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "influxd did not answer /ping; its log:" >&2
tail -n 20 "$dir/influxd.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
