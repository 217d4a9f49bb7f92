#!/usr/bin/env bash
# ci_release.sh: cuts a release the way scripts/release is used, signed with a throwaway
# certificate made here, the stand-in engine in place of Microsoft's WebView2Loader.dll (no
# Microsoft binary is fetched here), then checks what it made: the Setup's resources, its
# signatures and those of the exe inside it, the feed answer read by the client's own reader,
# SHA256SUMS, and a silent install and uninstall of the Setup under Wine, whose installed exe and
# uninstaller are signed too. Needs the dev, windows and windows-release trees built.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A code-signing certificate that lives for this run only; its password comes from the
# environment, as a real one's would.
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Corvantis CI test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export CORVANTIS_SIGN_PASSWORD="$(openssl rand -hex 16)"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signing.p12" \
  -passout env:CORVANTIS_SIGN_PASSWORD
rm -f "$work/key.pem"
export CORVANTIS_SIGN_PFX="$work/signing.p12"
export CORVANTIS_WEBVIEW2_LOADER="$root/build/windows/tests/windows/fake-loader/WebView2Loader.dll"

# A throwaway publisher key, and the public keys the client carries: the next key first (as in a
# rotation), then this one. A key the client does not carry, and no key at all, are refused before
# anything is built.
# The release key is kept under a pass phrase, as an operator keeps it.
export CORVANTIS_RELEASE_KEY_PASSWORD="$(openssl rand -hex 16)"
for name in next stranger; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$name.key" 2>/dev/null
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc \
  -pass env:CORVANTIS_RELEASE_KEY_PASSWORD -out "$work/release.key" 2>/dev/null
openssl pkey -in "$work/next.key" -pubout >"$work/public-keys.pem"
openssl pkey -in "$work/release.key" -passin env:CORVANTIS_RELEASE_KEY_PASSWORD -pubout \
  >>"$work/public-keys.pem"
export CORVANTIS_RELEASE_PUBLIC_KEYS="$work/public-keys.pem"
if CORVANTIS_RELEASE_KEY="$work/stranger.key" scripts/release "$work/refused" 2>"$work/refusal"; then
  echo "FAIL scripts/release signed with a key the client does not carry" >&2
  exit 1
fi
grep -q "not among the keys" "$work/refusal" || { cat "$work/refusal" >&2; exit 1; }
if (unset CORVANTIS_RELEASE_KEY; scripts/release "$work/refused") 2>/dev/null; then
  echo "FAIL scripts/release cut a release without a signing key" >&2
  exit 1
fi
echo "ok   scripts/release refuses an unknown signing key and a missing one"
export CORVANTIS_RELEASE_KEY="$work/release.key"

scripts/release "$work/release"
# What README tells an operator to run, with openssl alone and only the published files.
(
  cd "$work/release"
  printf 'Corvantis release\ntag: v%s\nasset: %s\nsize: %s\nsha256: %s\n' \
    "$(cat "$root/build/windows-release/version.txt")" Corvantis-Setup.exe \
    "$(stat -c %s Corvantis-Setup.exe)" "$(sha256sum Corvantis-Setup.exe | cut -c1-64)" \
    >statement.txt
  openssl pkey -pubin -in "$work/public-keys.pem" >release-public.pem  # the first key only
  if openssl dgst -sha256 -verify release-public.pem -signature Corvantis-Setup.exe.sig \
      statement.txt >/dev/null 2>&1; then
    echo "FAIL the release verifies with a key that did not sign it" >&2
    exit 1
  fi
  openssl pkey -in "$work/release.key" -passin env:CORVANTIS_RELEASE_KEY_PASSWORD -pubout \
    >release-public.pem
  openssl dgst -sha256 -verify release-public.pem -signature Corvantis-Setup.exe.sig statement.txt
  rm -f statement.txt release-public.pem
)
echo "ok   the release's signature verifies with openssl alone"
version=$(cat build/windows-release/version.txt)
python3 tests/resources/check_exe_resources.py "$work/release/Corvantis-Setup.exe" "$version" \
  assets/icon/app_icon_256.rgba --installer
prefix="$root/build/windows/wineprefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all
timeout 60 /usr/lib/wine/wineserver -w || true
# Under its own X server: the Setup shows nothing with /S, but a Wine program started without a
# display would leave later windowed ones without one.
xvfb-run -a -s "-screen 0 1280x800x24" python3 tests/release/check_release.py \
  build/dev/tests/read_release_feed scripts/release-feed "$work/release" \
  --signed-by "$work/cert.pem" --public-keys "$work/public-keys.pem" \
  --wine-run cmake/wine-run --prefix "$prefix"
timeout 60 /usr/lib/wine/wineserver -w || true
