#!/usr/bin/env bash
# start-vmauth.sh DIR PORT USER PASSWORD BACKEND...: starts a vmauth of its own
# (the balancer of Debian's victoria-metrics package) on 127.0.0.1:PORT in
# front of the BACKEND URLs (such as http://127.0.0.1:8431), which it takes in
# turn, one request each, from the url_prefix list of its config,
# DIR/auth.yml. Requests must carry HTTP Basic USER:PASSWORD (Debian's 1.79.5
# knows no unauthorized_user; it refuses any other credential). Its log goes to
# DIR/vmauth.log. Waits (bounded) for /health, then prints its pid and records
# it in DIR/vmauth.pid and, when set, adds it to $IC_VMAUTH_PIDFILE (one pid a
# line: several may run at once). Meant to run inside a private network
# namespace (scripts/in-netns.sh).
#
# A backend that fails is not skipped in 1.79.5: every request that falls to
# it is answered 502, whatever its size (later releases re-send one of at
# most -maxRequestBodySizeToRetry, 16 KiB, to another backend).
set -euo pipefail
if [ $# -lt 5 ]; then
  echo "usage: scripts/start-vmauth.sh DIR PORT USER PASSWORD BACKEND..." >&2
  exit 2
fi
dir=$1
port=$2
user=$3
password=$4
shift 4
[[ $port =~ ^[0-9]+$ ]] || { echo "start-vmauth.sh: PORT must be a number" >&2; exit 2; }
[[ $user =~ ^[A-Za-z0-9._-]+$ ]] && [[ $password =~ ^[A-Za-z0-9._-]+$ ]] ||
  { echo "start-vmauth.sh: USER and PASSWORD must be plain words" >&2; exit 2; }
for backend in "$@"; do
  [[ $backend =~ ^https?://[A-Za-z0-9.:_-]+/?$ ]] || { echo "start-vmauth.sh: $backend is no backend URL" >&2; exit 2; }
done
command -v vmauth >/dev/null || { echo "vmauth is not installed" >&2; exit 2; }
# On a busy port the probe below would be answered by the other server
# while this one dies, so a busy port is refused first (curl's 7: nothing
# listens there).
busy=0
curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" || busy=$?
if [ "$busy" != 7 ]; then
  echo "start-vmauth.sh: something listens on 127.0.0.1:$port already" >&2
  exit 1
fi
mkdir -p "$dir"
{
  echo "users:"
  echo "- username: \"$user\""
  echo "  password: \"$password\""
  echo "  url_prefix:"
  for backend in "$@"; do echo "  - \"$backend\""; done
} >"$dir/auth.yml"
# -loggerErrorsPerSecondLimit=0: every failed proxying logged, for a test to
# read.
vmauth -auth.config "$dir/auth.yml" -httpListenAddr "127.0.0.1:$port" -loggerErrorsPerSecondLimit 0 \
  >"$dir/vmauth.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/vmauth.pid"
[ -n "${IC_VMAUTH_PIDFILE:-}" ] && echo "$pid" >>"$IC_VMAUTH_PIDFILE"
for _ in $(seq 1 300); do
  if curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "vmauth did not answer /health; its log:" >&2
tail -n 20 "$dir/vmauth.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
