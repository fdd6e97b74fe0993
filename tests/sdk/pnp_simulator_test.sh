#!/usr/bin/env bash
# pnp_simulator_test.sh BUILD_DIR ROAD_DIR PROJECT_ROOT
# The road of docs/pnp-simulator.md with the installed SDK's simulator: a
# camera made with lensorpnp is registered by search, is present, is opened
# and driven, is told gone when unplugged; a driver description that differs
# from the device description leaves the camera absent; everything goes again.
set -euo pipefail
build=$1 road_source=$2 root=$3
work=$build/sdk-pnp-test
rm -rf "$work"
cmake --install "$build" --prefix "$work/sdk" >/dev/null
road=$work/road
mkdir -p "$road"
cp "$work/sdk/bin/QvLensor.dll" "$work/sdk/bin/lensorctl.exe" "$work/sdk/pnp-simulator/cfgmgr32.dll" \
   "$work/sdk/pnp-simulator/lensorpnp.exe" "$build/bin/DemoCamera.dll" "$build/bin/demo_app.exe" \
   "$road_source/camera.ini" "$road"
cd "$road"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
run() { "$root/tools/wine-run" "$@" 2>&1 | tr -d '\r'; }
# expect WHAT PATTERN OUTPUT
expect() { grep -qE "$2" <<<"$3" || { fail "$1: no /$2/ in"; sed 's/^/    /' <<<"$3"; }; }

# From a clean database and no simulated device, whatever earlier programs left.
"$root/tools/wine-run" reg delete 'HKLM\Software\Quorbis\VidrelManager' /f >/dev/null 2>&1 || true
run ./lensorpnp.exe remove --all >/dev/null

class='{6bdd1fc6-810f-11d0-bec7-08002be2092f}'
hardware='USB\VID_1234&PID_0001'
expect "lensorpnp add" '^ROOT\\MYCAM\\0000$' "$(run ./lensorpnp.exe add MYCAM --class "$class" --hardware-id "$hardware" \
    --device-desc "Demo USB Camera" --driver-desc "Demo USB Camera")"
expect "lensorpnp list" 'present \(0x2\)' "$(run ./lensorpnp.exe list)"
expect "install by search" 'IMSG_REGISTER_DEVICE .* RES_OK' "$(run ./lensorctl.exe install camera.ini)"
expect "registered and present" '^Demo USB Camera +present' "$(run ./lensorctl.exe list)"
expect "capture" 'the manager wrote the device name "Demo USB Camera"' "$(run ./demo_app.exe capture "Demo USB Camera")"

# Unplugged and plugged in again while an application watches it.
# Straight into its log, unbuffered, so that the log tells when it watches.
"$root/tools/wine-run" ./demo_app.exe watch "Demo USB Camera" 2 >"$work/watch.log" 2>&1 &
watcher=$!
# Its notification runs once it says what it watches.
for _ in $(seq 120); do grep -q watching "$work/watch.log" && break; sleep 0.5; done
expect "unplug" '^$' "$(run ./lensorpnp.exe unplug MYCAM)"
expect "absent after unplug" '^Demo USB Camera +absent' "$(run ./lensorctl.exe list)"
# A plug within 350 ms of the unplug would make one burst of both, told once.
for _ in $(seq 60); do grep -q NOTIFY_DEVICE_REMOVED "$work/watch.log" && break; sleep 0.5; done
expect "plug" '^$' "$(run ./lensorpnp.exe plug MYCAM)"
wait "$watcher" || true
watched=$(tr -d '\r' <"$work/watch.log")
expect "told gone" 'NOTIFY_DEVICE_REMOVED, "Demo USB Camera"' "$watched"
expect "told back" 'NOTIFY_DEVICE_ARRIVED, "Demo USB Camera"' "$watched"
expect "present after plug" '^Demo USB Camera +present' "$(run ./lensorctl.exe list)"

# The driver's description names the record; presence looks for the device's.
run ./lensorpnp.exe add OTHERCAM --class "$class" --hardware-id "$hardware" --device-desc "Other Camera" \
    --driver-desc "Other Camera Driver" >/dev/null
run ./lensorctl.exe install camera.ini >/dev/null
expect "a driver description of its own" '^Other Camera Driver +absent' "$(run ./lensorctl.exe list)"

expect "uninstall" 'IMSG_UNREGISTER_DEVICE .* RES_OK' "$(run ./lensorctl.exe uninstall camera.ini)"
expect "the database is gone" 'RES_REGISTRY_ERROR' "$(run ./lensorctl.exe list || true)"
run ./lensorpnp.exe remove --all >/dev/null
expect "no device left" '^$' "$(run ./lensorpnp.exe list)"
expect "bad arguments" 'usage' "$(run ./lensorpnp.exe add NOCLASS --hardware-id X --device-desc Y || true)"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "the Plug and Play simulator's road holds"
