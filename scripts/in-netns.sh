#!/usr/bin/env bash
# in-netns.sh CMD [ARG...]: runs CMD in a new private network namespace with
# only loopback up, so that port 8086 there clashes with nothing on the
# machine. Exits 77 (skipped) when the namespace cannot be made. Afterwards it
# stops the InfluxDB, VictoriaMetrics, vmauth and HAProxy servers that CMD
# started, if any, by the pids they recorded (every one started: one pid a
# line).
set -u
if ! err=$(unshare -n true 2>&1); then
  echo "SKIPPED: cannot create a private network namespace (needs root): $err"
  exit 77
fi
# The pid files stand in IC_NETNS_STATE_DIR when that is set (the tests set
# their build folder, so a run that is killed leaves nothing in /tmp), else
# in temporary files removed on every exit this script sees.
if [ -n "${IC_NETNS_STATE_DIR:-}" ]; then
  mkdir -p "$IC_NETNS_STATE_DIR"
  IC_INFLUXD_PIDFILE=$(mktemp "$IC_NETNS_STATE_DIR/influxd-pid.XXXXXX")
  IC_VM_PIDFILE=$(mktemp "$IC_NETNS_STATE_DIR/vm-pid.XXXXXX")
  IC_HAPROXY_PIDFILE=$(mktemp "$IC_NETNS_STATE_DIR/haproxy-pid.XXXXXX")
  IC_VMAUTH_PIDFILE=$(mktemp "$IC_NETNS_STATE_DIR/vmauth-pid.XXXXXX")
else
  IC_INFLUXD_PIDFILE=$(mktemp /tmp/ic-influxd-pid.XXXXXX)
  IC_VM_PIDFILE=$(mktemp /tmp/ic-vm-pid.XXXXXX)
  IC_HAPROXY_PIDFILE=$(mktemp /tmp/ic-haproxy-pid.XXXXXX)
  IC_VMAUTH_PIDFILE=$(mktemp /tmp/ic-vmauth-pid.XXXXXX)
fi
export IC_INFLUXD_PIDFILE IC_VM_PIDFILE IC_HAPROXY_PIDFILE IC_VMAUTH_PIDFILE
trap 'rm -f "$IC_INFLUXD_PIDFILE" "$IC_VM_PIDFILE" "$IC_HAPROXY_PIDFILE" "$IC_VMAUTH_PIDFILE"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
unshare -n -- bash -c '
  ip link set lo up || exit 1
  # Each tinyproxy started (scripts/start-tinyproxy.sh) adds its pid here as
  # a line; one still running when CMD ended is stopped, forcibly after 5 s.
  # A pid there that ended long ago may belong to another program now: only a
  # tinyproxy is stopped.
  IC_TINYPROXY_PIDFILE=$(mktemp "${IC_NETNS_STATE_DIR:-/tmp}/ic-tinyproxy-pid.XXXXXX") || exit 1
  export IC_TINYPROXY_PIDFILE
  trap "rm -f \"\$IC_TINYPROXY_PIDFILE\"" EXIT
  "$@"
  rc=$?
  for pid in $(cat "$IC_TINYPROXY_PIDFILE"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tinyproxy ] || continue
    kill "$pid"
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  # A server still running when CMD ended is stopped, forcibly after 5 s
  # (VictoriaMetrics takes about 2 s to stop by itself; one that a test had
  # stopped with SIGSTOP is let go on to see the TERM). Each list holds every
  # one started, and a pid there that ended long ago may belong to another
  # program now: only a program of the name the list is for is stopped (the
  # kernel keeps 15 characters of a name).
  stop() {
    kill "$1"
    kill -CONT "$1" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
  }
  stop_all() {  # PIDFILE NAME
    for pid in $(cat "$1" 2>/dev/null); do
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]; then stop "$pid"; fi
    done
  }
  stop_all "$IC_INFLUXD_PIDFILE" influxd
  stop_all "$IC_VM_PIDFILE" victoria-metric
  stop_all "$IC_VMAUTH_PIDFILE" vmauth
  stop_all "$IC_HAPROXY_PIDFILE" haproxy
  exit $rc
' in-netns "$@"
exit $?
