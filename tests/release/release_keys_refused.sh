#!/usr/bin/env bash
# release_keys_refused.sh <source root>: a file of release public keys with one the client could
# not read (a P-384 key, a compressed P-256 point) is refused by the build's embedding step and by
# scripts/release before it builds anything; a file of good keys passes.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl ecparam -name prime256v1 -genkey -noout -out "$work/p256.key" 2>/dev/null
openssl ecparam -name secp384r1 -genkey -noout -out "$work/p384.key" 2>/dev/null
openssl ec -in "$work/p256.key" -pubout -out "$work/good.pem" 2>/dev/null
openssl ec -in "$work/p256.key" -pubout -conv_form compressed -out "$work/compressed.pem" 2>/dev/null
openssl ec -in "$work/p384.key" -pubout -out "$work/p384.pem" 2>/dev/null
cat "$work/good.pem" "$work/p384.pem" >"$work/with-p384.pem"
cat "$work/good.pem" "$work/compressed.pem" >"$work/with-compressed.pem"
touch "$work/WebView2Loader.dll"
failures=0
# CMake wraps its messages: read as one line.
embed() {
  cmake -DKEYS="$1" -DOUT="$work/keys.cpp" -P "$root/cmake/embed_release_keys.cmake" 2>&1 |
    tr -s ' \n' ' '
  return "${PIPESTATUS[0]}"
}
release() {
  CORVANTIS_WEBVIEW2_LOADER="$work/WebView2Loader.dll" CORVANTIS_RELEASE_KEY="$work/p256.key" \
    CORVANTIS_RELEASE_PUBLIC_KEYS="$1" timeout 60 "$root/scripts/release" "$work/out" 2>&1
}
if ! out=$(embed "$work/good.pem"); then
  echo "FAIL good keys refused by the build: $out"; failures=$((failures + 1))
fi
for bad in with-p384 with-compressed; do
  if out=$(embed "$work/$bad.pem"); then
    echo "FAIL $bad: the build took it"; failures=$((failures + 1))
  elif ! grep -q "public key 2 is not an uncompressed ECDSA P-256 key" <<<"$out"; then
    echo "FAIL $bad: the build said: $out"; failures=$((failures + 1))
  fi
  if out=$(release "$work/$bad.pem"); then
    echo "FAIL $bad: scripts/release went on"; failures=$((failures + 1))
  elif ! grep -q "public key 2 is not an uncompressed ECDSA P-256 key" <<<"$out" ||
      [ -e "$work/out" ]; then
    echo "FAIL $bad: scripts/release said: $out"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "release keys: refused where the client could not read them"
exit "$failures"
