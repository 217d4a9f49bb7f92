#!/usr/bin/env bash
# wine_integration.sh <wine-run> <prefix> <test.exe> <devservice> <cert dir> [test arguments...]
# Runs a Windows test program under Wine against local services that devservice_launcher.py
# starts on its behalf: the service is a Linux program, which a program inside Wine cannot start.
# The services serve the certificates of <cert dir>, the Windows tree's, whose test CA the
# program trusts. The service comes from a Linux tree; without it the test is skipped (77).
set -euo pipefail
wine_run=$1 prefix=$2 test_exe=$3 service=$4 cert_dir=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$service" ]; then
  echo "no local service at $service (build the dev preset's corvantis-devservice): skipped"
  exit 77
fi
if [ ! -f "$cert_dir/ca.pem" ]; then
  echo "no test CA in $cert_dir"
  exit 1
fi
work=$(mktemp -d)
launcher=""
cleanup() {
  if [ -n "$launcher" ]; then
    kill "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The launcher stops its services and itself after 10 minutes at the latest.
python3 "$here/devservice_launcher.py" "$service" --cert-dir "$cert_dir" --lifetime 600 \
  >"$work/launcher.out" &
launcher=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/launcher.out" | head -n1)
  [ -n "$port" ] && break
  if ! kill -0 "$launcher" 2>/dev/null; then
    echo "the devservice launcher ended at once"
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the devservice launcher did not start within 10 s"
  exit 1
fi

# Wine passes the Unix environment on to the Windows program.
export CORVANTIS_TEST_LAUNCHER_PORT=$port
ca=$cert_dir/ca.pem
export CORVANTIS_TEST_CA="Z:${ca//\//\\}"
export WINEDEBUG=-all
status=0
timeout 540 "$wine_run" "$prefix" "$test_exe" "$@" || status=$?
# The next Wine program in this prefix must not meet a wineserver on its way out.
WINEPREFIX=$prefix timeout 60 /usr/lib/wine/wineserver -w || true
exit "$status"
