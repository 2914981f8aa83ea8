#!/usr/bin/env bash
# Installs, on Debian, whatever the build, the tests and the demo need and the
# machine lacks (apt-get as root), and a decimal-comma locale for the tests.
# Prints nothing when nothing is missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v influxd >/dev/null || need+=(influxdb)
command -v victoria-metrics >/dev/null || need+=(victoria-metrics)
command -v haproxy >/dev/null || need+=(haproxy)
command -v curl >/dev/null || need+=(curl)
command -v ip >/dev/null || need+=(iproute2)
command -v unshare >/dev/null || need+=(util-linux)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v valgrind >/dev/null || need+=(valgrind)
# tinyproxy for the proxy tests: the executable alone (Debian's tinyproxy
# package would add a system service on port 8888; the tests start their own).
command -v tinyproxy >/dev/null || need+=(tinyproxy-bin)
[ -f /usr/share/i18n/locales/de_DE ] || need+=(locales)
[ -f /usr/include/libdeflate.h ] || need+=(libdeflate-dev)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
command -v openssl >/dev/null || need+=(openssl)
# The keep-alive benchmark's Python client is Debian's own python3 with
# requests (another python3 first on PATH may lack it).
/usr/bin/python3 -c 'import requests' 2>/dev/null || need+=(python3-requests)

# Debian's influxdb, victoria-metrics and haproxy packages would start the
# system's servers (influxd and VictoriaMetrics on ports 8086 and 8428 of
# every interface, with auth off; haproxy with its default configuration).
# The tests and the demo start servers of their own, so service starts are
# refused while installing (policy-rc.d answering 101), and the services are
# stopped and disabled afterwards in case they started all the same (an
# existing policy-rc.d that allows it).
policy=/usr/sbin/policy-rc.d
policy_text='#!/bin/sh
# Written by ic scripts/install-deps.sh for the length of one install.
exit 101'
ours=0
cleanup() { if [ "$ours" = 1 ]; then rm -f "$policy"; fi; }
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

quiet() { "$@" >/dev/null 2>&1; }

stop_system_service() {  # name
  local name=$1
  if command -v systemctl >/dev/null; then
    if [ -d /run/systemd/system ]; then
      quiet systemctl is-active "$name" && { quiet systemctl stop "$name" || true; }
    fi
    # Also without a running systemd: this removes the boot-time links.
    quiet systemctl disable "$name" || true
  fi
  if [ -x "/etc/init.d/$name" ]; then
    if command -v service >/dev/null; then
      quiet service "$name" status && { quiet service "$name" stop || true; }
    fi
    if command -v update-rc.d >/dev/null; then
      quiet update-rc.d "$name" disable || true
    fi
  fi
  return 0
}

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Left behind by a run that was killed: ours, so it goes too.
  if [ -f "$policy" ] && [ "$(cat "$policy")" = "$policy_text" ]; then
    ours=1
  fi
  # noclobber: an existing policy-rc.d is the machine's own and stays as is.
  if [ "$ours" = 0 ] && (set -o noclobber; printf '%s\n' "$policy_text" >"$policy") 2>/dev/null; then
    ours=1
  fi
  if [ "$ours" = 1 ]; then
    chmod 755 "$policy"
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  for service in influxdb victoria-metrics haproxy; do
    case " ${need[*]} " in *" $service "*) stop_system_service "$service" ;; esac
  done
fi

# A decimal-comma locale for the locale test.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || echo "note: no de_DE.UTF-8 locale; the locale test will skip"
fi
