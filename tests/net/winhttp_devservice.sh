#!/usr/bin/env bash
# winhttp_devservice.sh <wine-run> <prefix> <test.exe> <devservice> <ca.pem> <connect_proxy.py>:
# runs the WinHTTP client's tests under Wine against two local services (one with its proper
# certificate, one with the rogue one) and two CONNECT proxies (one open, one that asks for
# credentials). The service is built by a Linux tree; without it the test is skipped (77).
set -euo pipefail
wine_run=$1 prefix=$2 test_exe=$3 service=$4 ca=$5 proxy_script=$6
if [ ! -x "$service" ] || [ ! -f "$ca" ]; then
  echo "no local service at $service (build the dev preset first): skipped"
  exit 77
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each service runs until its standard input (a pipe held open here) closes, at the latest after
# two minutes. Sets "port" to the port it reports.
start_service() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  timeout 120 "$service" --port 0 "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/$name.out" | head -n1)
    [ -n "$port" ] && return
    sleep 0.1
  done
  echo "the local service did not start: $(cat "$work/$name.out")"
  exit 1
}
# Sets "proxy_port"; the proxy writes what it did to $work/<name>.log.
start_proxy() {
  local name=$1
  shift
  timeout 120 python3 "$proxy_script" --port-file "$work/$name.port" --log "$work/$name.log" \
    --lifetime 110 "$@" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.port" ] && proxy_port=$(cat "$work/$name.port") && return
    sleep 0.1
  done
  echo "the proxy did not start"
  exit 1
}
start_proxy open
# "localhost": Wine 8 opens no tunnel to a proxy on the same host name as the server.
export CORVANTIS_TEST_PROXY="localhost:$proxy_port" CORVANTIS_TEST_PROXY_LOG="Z:$work/open.log"
start_proxy guarded --auth alice:secret
export CORVANTIS_TEST_GUARDED_PROXY="localhost:$proxy_port"
start_service rogue --rogue-cert
rogue_port=$port
start_service proper

export CORVANTIS_TEST_BASE="https://127.0.0.1:$port"
export CORVANTIS_TEST_ROGUE_BASE="https://127.0.0.1:$rogue_port"
export CORVANTIS_TEST_CA="Z:$ca"
export WINEDEBUG=-all
# Wine passes the Unix environment on to the Windows program.
timeout 120 "$wine_run" "$prefix" "$test_exe"
