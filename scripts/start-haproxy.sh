#!/usr/bin/env bash
# start-haproxy.sh DIR PORT [IDLE]: starts an HAProxy of its own in front of
# the InfluxDB server on 127.0.0.1:8086, as a reverse proxy in HTTP mode with
# its configuration in DIR/haproxy.cfg, listening on 127.0.0.1:PORT. A client
# connection it keeps open between requests is closed once it has been idle
# for IDLE (an HAProxy time, 300ms by default: timeout http-keep-alive).
# Nothing is logged. Its statistics ("show stat": the connections and
# requests it took) are on the Unix socket abns@ic-haproxy-NAME, NAME the
# last part of DIR, in the abstract namespace of the network namespace and
# padded to the whole address length as HAProxy binds it. Waits (bounded) until the new process listens on PORT,
# then prints its pid and records it in DIR/haproxy.pid and, when set, adds
# it to $IC_HAPROXY_PIDFILE (one pid a line: two may run at once). Meant to
# run inside a private network namespace (scripts/in-netns.sh).
#
# HAProxy binds with SO_REUSEPORT: a second one started on the PORT of a
# running one listens beside it, as a reload does, and new connections go
# to either until one stops. The backend is not checked: while it is down
# each request is answered 503 after one retry.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/start-haproxy.sh DIR PORT [IDLE]" >&2
  exit 2
fi
dir=$1
port=$2
idle=${3:-300ms}
[[ $port =~ ^[0-9]+$ ]] || { echo "start-haproxy.sh: PORT must be a number" >&2; exit 2; }
[[ $idle =~ ^[0-9]+(us|ms|s|m)?$ ]] || { echo "start-haproxy.sh: IDLE must be a time such as 300ms" >&2; exit 2; }
command -v haproxy >/dev/null || { echo "haproxy is not installed" >&2; exit 2; }
command -v ss >/dev/null || { echo "ss (iproute2) is not installed" >&2; exit 2; }
name=$(basename "$dir")
[[ $name =~ ^[A-Za-z0-9._-]{1,80}$ ]] || { echo "start-haproxy.sh: the last part of DIR must be a plain name" >&2; exit 2; }
mkdir -p "$dir"
# timeout client/server: an exchange that stalls ends within 10 s.
# retries 1: a backend that refuses costs a request one more try, not three.
cat >"$dir/haproxy.cfg" <<CONF
global
  maxconn 256
  stats socket abns@ic-haproxy-$name level admin
defaults
  mode http
  option http-keep-alive
  retries 1
  timeout connect 2s
  timeout client 10s
  timeout server 10s
  timeout http-request 10s
  timeout http-keep-alive $idle
frontend ic_in
  bind 127.0.0.1:$port
  default_backend influxd
backend influxd
  server influxd 127.0.0.1:8086
CONF
haproxy -c -q -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 || { cat "$dir/haproxy.log" >&2; exit 1; }
# -db: in the foreground, as one process, so that its pid is the server's.
haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/haproxy.pid"
[ -n "${IC_HAPROXY_PIDFILE:-}" ] && echo "$pid" >>"$IC_HAPROXY_PIDFILE"
# Ready when this process holds the listening socket (another HAProxy may
# answer on the PORT too, so a request would not tell).
for _ in $(seq 1 100); do
  if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid,"; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
echo "haproxy did not listen on 127.0.0.1:$port; its log:" >&2
tail -n 20 "$dir/haproxy.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
