#!/usr/bin/env bash
# runtime_packages_test.sh BUILD_DIR PROJECT_ROOT TABLE
# The runtime's packages under Wine, one table in a fresh prefix of its own:
#   msi, bootstrapper  install, uninstall, upgrade, downgrade, repair, with
#                      the one package kind;
#   two_products       the Windows Installer package and the bootstrapper as
#                      two products that count the same files;
#   in_use             an upgrade while an application holds the library (a
#                      fresh prefix for each package kind).
# The rows of a table run in order in its prefix, each from the state the
# row before left, which its comment names.
# The packages are built here by tools/runtime/make-packages from the build's
# files: the project's version, and a lower and a higher one from copies whose
# version resources are set to them.
set -euo pipefail
build=$1 root=$2 table=$3
work=$build/runtime-test/$table
rm -rf "$work"
mkdir -p "$work/packages"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# check WHAT EXPECTED ACTUAL
check() {
    if [ "$2" = "$3" ]; then echo "  ok: $1: $3"; else fail "$1: expected '$2', got '$3'"; fi
}

project_value() { sed -n "s/^project(QvLensor .*$1 \\([^ )]*\\).*/\\1/p" "$root/CMakeLists.txt"; }
version=$(project_value VERSION)
docs=$(project_value HOMEPAGE_URL)
lower=0.0.1
higher=$((${version%%.*} + 1)).0.0
files=(QvLensor.dll Cameras.cpl lensorctl.exe)

# set_version FILE A.B.C: the fixed part of the file's version resource
# (file and product version) says A.B.C.0.
set_version() {
    V=$2 perl -0777 -i -pe 'my @v = split /\./, $ENV{V};
        s/\xBD\x04\xEF\xFE(....).{16}/"\xBD\x04\xEF\xFE$1" . pack("v8", $v[1], $v[0], 0, $v[2], $v[1], $v[0], 0, $v[2])/se
            or die "no version resource\n"' "$1"
}
for v in $lower $version $higher; do
    payload=$work/payload-$v
    mkdir -p "$payload"
    for file in "${files[@]}"; do
        cp "$build/bin/$file" "$payload/"
        [ "$v" = "$version" ] || set_version "$payload/$file" "$v"
    done
    "$root/tools/runtime/make-packages" "$v" "$payload" "$work/packages"
done

. "$root/tools/wine-env"
fresh_prefix() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1 || true; fi
    qv_wine_prefix "$work/prefix"
    system=$WINEPREFIX/drive_c/windows/system32
    tools=$WINEPREFIX/drive_c/Program\ Files/QvLensor
}
wine_run() { (cd "$work/packages" && "$root/tools/wine-run" "$@" 2>/dev/null | tr -d '\r'); }
probe() { wine_run "$build/bin/runtime_probe.exe" "$@"; }
# The whole exit code of a program (Wine gives the shell only its low byte).
exit_of() { probe run "$@" | sed -n 's/^exit //p'; }

# Where each file goes, as Windows and as this shell name it.
windows_path() {
    case $1 in
        lensorctl.exe) echo "C:\\Program Files\\QvLensor\\$1" ;;
        *) echo "C:\\windows\\system32\\$1" ;;
    esac
}
unix_path() {
    case $1 in
        lensorctl.exe) echo "$tools/$1" ;;
        *) echo "$system/$1" ;;
    esac
}
# The fixed file version of an installed file, a.b.c.d, or "none".
installed_version() {
    local path
    path=$(unix_path "$1")
    [ -f "$path" ] || { echo none; return; }
    i686-w64-mingw32-windres -i "$path" -O rc | sed -n 's/^ *FILEVERSION *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\).*/\1.\2.\3.\4/p'
}
# The SharedDLLs count of an installed file, or "none".
shared_count() {
    local line
    line=$(wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\SharedDLLs' /v "$(windows_path "$1")" |
           grep REG_DWORD) || { echo none; return; }
    printf '%d\n' "$(awk '{ print $NF }' <<<"$line")"
}
# Every Add/Remove Programs entry of the runtime, one a line:
# KEY VERSION PUBLISHER LINK.
entries() {
    wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | awk '
        /^HKEY/ { key = $0; sub(/.*\\/, "", key) }
        $1 == "DisplayName" && $0 ~ /REG_SZ +QvLensor runtime$/ { runtime[key] = 1 }
        $1 == "DisplayVersion" { version[key] = $NF }
        $1 == "Publisher" { publisher[key] = $NF }
        $1 == "URLInfoAbout" { link[key] = $NF }
        END { for (k in runtime) print k, version[k], publisher[k], link[k] }' | sort
}
# Whether the Control Panel lists the Cameras applet: the list in
# control.exe's window, and the shell's Control Panel folder; both find
# applets in the system folder.
applet_listed() {
    local listed_by=""
    probe control | grep -qx Cameras && listed_by="control.exe"
    probe applets | grep -qx Cameras && listed_by="${listed_by:+$listed_by and }the shell's folder"
    echo "${listed_by:-none}"
}

# The device database, made before a table and compared after every removal:
# it belongs to the camera vendors' setups.
make_database() {
    local root_key='HKLM\Software\Quorbis\VidrelManager'
    wine_run reg add "$root_key" /v Version /t REG_DWORD /d 257 /f >/dev/null
    wine_run reg add "$root_key\\Interfaces\\LensorDemoCapture" /v MOCValue /t REG_DWORD /d 1024 /f >/dev/null
    wine_run reg add "$root_key\\Devices\\Demo Camera" /v InstallFlag /t REG_DWORD /d 1 /f >/dev/null
    database_before=$(database)
}
database() { wine_run reg query 'HKLM\Software\Quorbis\VidrelManager' /s; }
check_database() { if [ "$(database)" = "$database_before" ]; then echo "  ok: the database is untouched"; else fail "the database changed"; fi; }

# The two kinds of package, each through its own command line.
package() {
    case $1 in
        msi) echo "QvLensor-runtime-$2.msi" ;;
        bootstrapper) echo "QvLensor-runtime-$2-setup.exe" ;;
    esac
}
install() {
    case $1 in
        msi) exit_of msiexec /i "$(package msi "$2")" /qn /norestart ;;
        bootstrapper) exit_of "$(package bootstrapper "$2")" /S ;;
    esac
}
uninstall() {
    case $1 in
        msi) exit_of msiexec /x "$(package msi "$2")" /qn /norestart ;;
        # _?= runs the uninstaller in place, so that its exit code is its own.
        bootstrapper) exit_of 'C:\Program Files\QvLensor\uninstall-runtime.exe' /S '_?=C:\Program Files\QvLensor' ;;
    esac
}
# Wine's msiexec takes no product code after /f ("Product code treatment not
# implemented yet"); the probe calls MsiReinstallProduct, which msiexec /f
# calls on Windows. The bootstrapper repairs by running again.
repair() {
    case $1 in
        msi) probe repair "$(product_code "$version")" | sed -n 's/^exit //p' ;;
        bootstrapper) install bootstrapper "$version" ;;
    esac
}
product_code() {
    msiinfo export "$work/packages/$(package msi "$1")" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'
}
# The uninstall entry a package of the version makes.
entry() {
    case $1 in
        msi) echo "$(product_code "$2") $2 Quorbis $docs" ;;
        bootstrapper) echo "QvLensorRuntime $2 Quorbis $docs" ;;
    esac
}
refused_downgrade() {
    case $1 in
        msi) echo 1603 ;;          # the package's launch condition failed: ERROR_INSTALL_FAILURE
        bootstrapper) echo 1638 ;; # ERROR_PRODUCT_VERSION, as the bootstrapper documents
    esac
}
# check_files VERSION COUNT: every file at its place with that version (or
# none) and that SharedDLLs count (or none).
check_files() {
    for file in "${files[@]}"; do
        check "$file's version" "$1" "$(installed_version "$file")"
        check "$file's SharedDLLs count" "$2" "$(shared_count "$file")"
    done
}

# The table of one package kind.
package_table() {
    local kind=$1
    fresh_prefix
    make_database

    echo "== $kind: install, from nothing"
    check "exit code" 0 "$(install "$kind" "$version")"
    check_files "$version.0" 1
    check "uninstall entry" "$(entry "$kind" "$version")" "$(entries)"
    check "the Cameras applet listed by" "control.exe and the shell's folder" "$(applet_listed)"

    echo "== $kind: uninstall, from the install"
    check "exit code" 0 "$(uninstall "$kind" "$version")"
    check_files none none
    check "uninstall entry" "" "$(entries)"
    check "the Cameras applet listed by" none "$(applet_listed)"
    check_database

    echo "== $kind: upgrade from $lower, from nothing"
    check "exit code of $lower" 0 "$(install "$kind" "$lower")"
    check "QvLensor.dll's version" "$lower.0" "$(installed_version QvLensor.dll)"
    check "exit code of $version" 0 "$(install "$kind" "$version")"
    check_files "$version.0" 1
    check "uninstall entry" "$(entry "$kind" "$version")" "$(entries)"

    echo "== $kind: downgrade to $lower refused, from $version"
    check "exit code" "$(refused_downgrade "$kind")" "$(install "$kind" "$lower")"
    check_files "$version.0" 1
    check "uninstall entry" "$(entry "$kind" "$version")" "$(entries)"

    echo "== $kind: repair after QvLensor.dll was deleted, from $version"
    rm -f "$system/QvLensor.dll"
    check "exit code" 0 "$(repair "$kind")"
    check "QvLensor.dll's version" "$version.0" "$(installed_version QvLensor.dll)"
    if [ "$kind" = msi ]; then
        # Wine's msi counts the component again at every reinstall.
        echo "  QvLensor.dll's SharedDLLs count after the repair: $(shared_count QvLensor.dll) (Wine counts a reinstall)"
    else
        check "QvLensor.dll's SharedDLLs count" 1 "$(shared_count QvLensor.dll)"
    fi
}

two_products_table() {
    fresh_prefix
    make_database

    echo "== the MSI, then the bootstrapper, from nothing"
    check "exit code of the MSI" 0 "$(install msi "$version")"
    check "exit code of the bootstrapper" 0 "$(install bootstrapper "$version")"
    check_files "$version.0" 2
    check "uninstall entries" "$(printf '%s\n' "$(entry bootstrapper "$version")" "$(entry msi "$version")" | sort)" "$(entries)"

    echo "== the bootstrapper's uninstall, from both: the files stay"
    check "exit code" 0 "$(uninstall bootstrapper "$version")"
    check_files "$version.0" 1
    check "uninstall entries" "$(entry msi "$version")" "$(entries)"
    check "the Cameras applet listed by" "control.exe and the shell's folder" "$(applet_listed)"

    echo "== the MSI's uninstall, from the MSI alone: the files go"
    check "exit code" 0 "$(uninstall msi "$version")"
    check_files none none
    check "uninstall entries" "" "$(entries)"
    check_database

    echo "== the bootstrapper, then the MSI, from nothing; the MSI's uninstall first"
    check "exit code of the bootstrapper" 0 "$(install bootstrapper "$version")"
    check "exit code of the MSI" 0 "$(install msi "$version")"
    check "QvLensor.dll's SharedDLLs count" 2 "$(shared_count QvLensor.dll)"
    check "exit code of the MSI's uninstall" 0 "$(uninstall msi "$version")"
    check "QvLensor.dll's SharedDLLs count" 1 "$(shared_count QvLensor.dll)"
    # Windows Installer keeps a file whose SharedDLLs count stays above 0;
    # Wine's msi lowers the count and removes the file all the same.
    echo "  QvLensor.dll after the MSI's uninstall: $(installed_version QvLensor.dll) (Wine removes it whatever the count)"
    check "exit code of the bootstrapper's uninstall" 0 "$(uninstall bootstrapper "$version")"
    check_files none none
    check "uninstall entries" "" "$(entries)"
    check_database
}

# The upgrade to $higher while a program holds the installed library.
in_use_row() {
    local kind=$1 holder=$work/holder-$1.log flag=$work/packages/upgraded-$1
    fresh_prefix
    make_database
    echo "== $kind: upgrade to $higher while a program holds QvLensor.dll, from $version"
    check "exit code of $version" 0 "$(install "$kind" "$version")"
    rm -f "$flag"
    (cd "$work/packages" && "$root/tools/wine-run" "$build/bin/runtime_probe.exe" hold 'C:\windows\system32\QvLensor.dll' \
        "$(basename "$flag")" >"$holder" 2>&1) &
    local holding=$!
    for _ in $(seq 300); do grep -q holding "$holder" && break; sleep 0.2; done
    check "the program" "before: RES_OK, 1 devices" "$(tr -d '\r' <"$holder" | grep '^before')"
    check "exit code of $higher: a restart is needed" 3010 "$(install "$kind" "$higher")"
    check "QvLensor.dll until the restart" "$version.0" "$(installed_version QvLensor.dll)"
    local pending
    pending=$(wine_run reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations)
    if grep -qF '\??\C:\windows\system32\QvLensor.dll' <<<"$pending"; then
        echo "  ok: the replacement is scheduled: $(grep REG_MULTI_SZ <<<"$pending" | sed 's/^ *//')"
    else
        fail "no replacement of QvLensor.dll is scheduled: $pending"
    fi
    touch "$flag"
    local held=0
    wait "$holding" || held=$?
    check "the program, after the upgrade" "after: RES_OK, 1 devices" "$(tr -d '\r' <"$holder" | grep '^after')"
    check "the program's exit code" 0 "$held"
    check "uninstall entry" "$(entry "$kind" "$higher")" "$(entries)"
    # Wine's restart runs the pending renames.
    wine_run wineboot -r >/dev/null
    timeout 120 wineserver -w
    check "QvLensor.dll after the restart" "$higher.0" "$(installed_version QvLensor.dll)"
    check "QvLensor.dll's SharedDLLs count" 1 "$(shared_count QvLensor.dll)"
}

case $table in
    msi | bootstrapper) package_table "$table" ;;
    two_products) two_products_table ;;
    in_use) in_use_row msi; in_use_row bootstrapper ;;
    *) echo "no table $table"; exit 2 ;;
esac

if [ "$failures" -ne 0 ]; then echo "$failures failed"; exit 1; fi
echo "all passed"
