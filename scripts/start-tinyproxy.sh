#!/usr/bin/env bash
# start-tinyproxy.sh DIR PORT [USER PASSWORD]: starts a tinyproxy of its own,
# an HTTP proxy on 127.0.0.1:PORT for clients on 127.0.0.1 only, in the
# foreground, with its config, log and pid file under DIR and, with USER and
# PASSWORD, Basic auth on (a 407 for a request without them or with others).
# CONNECT goes only to the ports in IC_TINYPROXY_CONNECT_PORTS (separated by
# spaces or commas; 8086 when unset): tinyproxy's own default config allows
# 443 and 563 only. Its log (LogLevel Connect) holds a "Request" line for
# each request or CONNECT it takes.
# Waits (bounded) until it answers, then prints its pid and records it in
# DIR/tinyproxy.pid and, when set, adds it as a line to $IC_TINYPROXY_PIDFILE
# (a test may start several). Meant to run inside a private network
# namespace (scripts/in-netns.sh).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/start-tinyproxy.sh DIR PORT [USER PASSWORD]" >&2
  exit 2
fi
dir=$1
port=$2
user=${3:-}
password=${4:-}
[[ $port =~ ^[0-9]+$ ]] || { echo "start-tinyproxy.sh: PORT must be a number" >&2; exit 2; }
if [ -n "$user" ] && [ -z "$password" ]; then
  echo "start-tinyproxy.sh: USER needs PASSWORD" >&2
  exit 2
fi
# tinyproxy reads each as one word of its config.
for word in "$user" "$password"; do
  [[ $word =~ ^[^[:space:]\"]*$ ]] || { echo "start-tinyproxy.sh: USER and PASSWORD must hold no blank or quote" >&2; exit 2; }
done
connect_ports=${IC_TINYPROXY_CONNECT_PORTS:-8086}
command -v tinyproxy >/dev/null || { echo "tinyproxy is not installed" >&2; exit 2; }
# On a busy port the probe below would be answered by the other server
# while this one dies, so a busy port is refused first (curl's 7: nothing
# listens there).
busy=0
curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" || busy=$?
if [ "$busy" != 7 ]; then
  echo "start-tinyproxy.sh: something listens on 127.0.0.1:$port already" >&2
  exit 1
fi
mkdir -p "$dir"
{
  echo "Port $port"
  echo "Listen 127.0.0.1"
  echo "Timeout 600"
  echo "LogFile \"$dir/tinyproxy.log\""
  echo "LogLevel Connect"
  echo "PidFile \"$dir/tinyproxy.pid\""
  echo "MaxClients 100"
  echo "Allow 127.0.0.1"
  for p in ${connect_ports//,/ }; do
    [[ $p =~ ^[0-9]+$ ]] || { echo "start-tinyproxy.sh: IC_TINYPROXY_CONNECT_PORTS must hold port numbers" >&2; exit 2; }
    echo "ConnectPort $p"
  done
  [ -z "$user" ] || echo "BasicAuth $user $password"
} >"$dir/tinyproxy.conf"
# -d: in the foreground, so that $! is its pid and it ends with its parent's
# namespace.
tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.out" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/tinyproxy.pid"
[ -n "${IC_TINYPROXY_PIDFILE:-}" ] && echo "$pid" >>"$IC_TINYPROXY_PIDFILE"
# Any HTTP answer will do (to a request not meant for a proxy it answers 400).
for _ in $(seq 1 300); do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "tinyproxy did not answer; its output and log:" >&2
tail -n 20 "$dir/tinyproxy.out" "$dir/tinyproxy.log" >&2 2>/dev/null || true
kill "$pid" 2>/dev/null || true
exit 1
