#!/usr/bin/env bash
# signing_test.sh BUILD_DIR PROJECT_ROOT
# tools/make-sdk with a throwaway certificate signs the library, the applet,
# lensorctl, both runtime packages (those in the zip too) and the
# bootstrapper's uninstaller, and osslsigncode verifies each signature;
# without a certificate nothing is signed.
set -euo pipefail
build=$1 root=$2
work=$build/runtime-test/signing
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
version=$(sed -n 's/^project(QvLensor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=QvLensor-sdk-$version

# The files to be signed, relative to the SDK's output folder.
signed=("$name/bin/QvLensor.dll" "$name/bin/Cameras.cpl" "$name/bin/lensorctl.exe"
        "QvLensor-runtime-$version.msi" "QvLensor-runtime-$version-setup.exe"
        "$name/redist/QvLensor-runtime-$version.msi" "$name/redist/QvLensor-runtime-$version-setup.exe")

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=QvLensor test signer" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null

verify() { osslsigncode verify -CAfile "$work/certificate.pem" -in "$1" 2>&1; }

echo "== signed with a certificate and its key"
QV_BUILD_DIR=$build QV_SDK_DIR=$work/signed "$root/tools/make-sdk" --certificate "$work/certificate.pem" \
    --key "$work/key.pem" >/dev/null
for file in "${signed[@]}"; do
    if result=$(verify "$work/signed/$file") && grep -q 'Signature verification: ok' <<<"$result"; then
        echo "  ok: $file: $(grep -m1 'Subject:' <<<"$result" | sed 's/^[[:space:]]*//')"
    else
        fail "$file: not signed, or the signature does not verify"; sed 's/^/    /' <<<"$result"
    fi
done
# The zip holds the signed packages.
mkdir -p "$work/unzipped"
(cd "$work/unzipped" && cmake -E tar xf "$work/signed/$name.zip")
for package in "QvLensor-runtime-$version.msi" "QvLensor-runtime-$version-setup.exe"; do
    cmp -s "$work/unzipped/$name/redist/$package" "$work/signed/$package" || fail "the zip's $package is not the signed one"
done
# The signed packages install; the bootstrapper's uninstaller is written by
# the installer: install it under Wine and verify the uninstaller it wrote.
. "$root/tools/wine-env"
qv_wine_prefix "$work/prefix"
(cd "$work/signed" && "$root/tools/wine-run" "QvLensor-runtime-$version-setup.exe" /S >/dev/null 2>&1) || true
timeout 120 wineserver -w
msi_exit=0
(cd "$work/signed" && "$root/tools/wine-run" msiexec /i "QvLensor-runtime-$version.msi" /qn >/dev/null 2>&1) || msi_exit=$?
if [ "$msi_exit" -eq 0 ] && [ -f "$WINEPREFIX/drive_c/windows/system32/QvLensor.dll" ]; then echo "  ok: the signed MSI installs"
else fail "the signed MSI: exit $msi_exit"; fi
uninstaller="$WINEPREFIX/drive_c/Program Files/QvLensor/uninstall-runtime.exe"
if [ -f "$uninstaller" ] && result=$(verify "$uninstaller") && grep -q 'Signature verification: ok' <<<"$result"; then
    echo "  ok: the uninstaller the bootstrapper wrote"
else
    fail "the bootstrapper's uninstaller: not there, not signed, or the signature does not verify"
fi

echo "== without a certificate"
QV_BUILD_DIR=$build QV_SDK_DIR=$work/unsigned "$root/tools/make-sdk" >/dev/null
for file in "${signed[@]}"; do
    result=$(verify "$work/unsigned/$file") || true
    if grep -qi 'no signature' <<<"$result"; then echo "  ok: $file: unsigned"; else fail "$file is signed"; fi
done

echo "== wrong use"
for arguments in "--certificate $work/certificate.pem" "--key $work/key.pem" "--certificate $work/none.pem --key $work/key.pem"; do
    status=0
    # shellcheck disable=SC2086
    QV_BUILD_DIR=$build QV_SDK_DIR=$work/refused "$root/tools/make-sdk" $arguments >/dev/null 2>"$work/refused.log" || status=$?
    if [ "$status" -eq 2 ] && [ ! -e "$work/refused" ]; then echo "  ok: refused: $(cat "$work/refused.log")"
    else fail "make-sdk $arguments: exit $status"; fi
done

if [ "$failures" -ne 0 ]; then echo "$failures failed"; exit 1; fi
echo "all passed"
