#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR PROJECT_ROOT
# The SDK as its users meet it, from the installed files alone: what it holds
# and where its documents point; the header under every compiler and language
# standard; find_package through the SDK's own toolchain file and through a
# typical one; a program of Microsoft's ABI linked against QvLensor.lib; the
# samples. Every program built runs under Wine.
set -euo pipefail
build=$1 source=$2 root=$3
work=$build/sdk-consumer-test
sdk=$work/sdk
rm -rf "$work"
cmake --install "$build" --prefix "$sdk" >/dev/null
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs a Windows program that must print "QvLensor answered RES_OK".
expect_ok() {
    local what=$1 program=$2 output
    output=$(cd "$(dirname "$program")" && "$root/tools/wine-run" "./$(basename "$program")" | tr -d '\r') || true
    echo "$what: $output"
    [ "$output" = "QvLensor answered RES_OK" ] || fail "$what"
}

# Builds a CMake project quietly; fails on any warning.
cmake_build() {
    local what=$1 from=$2 to=$3 log
    shift 3
    if ! cmake -S "$from" -B "$to" "$@" >"$to.configure.log" 2>&1; then
        fail "$what: configure"; sed 's/^/    /' "$to.configure.log"; return 1
    fi
    if ! log=$(cmake --build "$to" 2>&1); then fail "$what: build"; echo "$log"; return 1; fi
    if grep -qiE 'warning' <<<"$log"; then fail "$what: warnings"; grep -iE 'warning' <<<"$log"; return 1; fi
}

echo "== the SDK's files"
for file in README.md LICENSE include/QvLensor.h bin/QvLensor.dll bin/lensorctl.exe lib/libQvLensor.dll.a \
            lib/QvLensor.lib lib/QvLensor.def lib/cmake/QvLensor/QvLensorConfig.cmake cmake/i686-w64-mingw32.cmake \
            pnp-simulator/cfgmgr32.dll pnp-simulator/lensorpnp.exe pnp-simulator/README.md \
            docs/reference.md docs/pnp-simulator.md samples/CMakeLists.txt; do
    [ -f "$sdk/$file" ] || fail "the SDK has no $file"
done
grep -q '^MIT License' "$sdk/LICENSE" && grep -q 'The QvLensor developers' "$sdk/LICENSE" || fail "LICENSE is not MIT"

echo "== the SDK's documents point only into the SDK"
while IFS= read -r page; do
    folder=$(dirname "$page")
    # Links of the pages themselves: [text](target), relative to the page.
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] && continue
        [ -e "$folder/$target" ] || fail "${page#$sdk/} links to $target, which the SDK does not hold"
    done < <(grep -oE '\]\([^)]+\)' "$page" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^(https?:|mailto:)' || true)
    # The project's own folders exist only in its repository.
    if grep -nE '(^|[^A-Za-z0-9_.])(tests|src|bench|\.ci)/|tools/(build|run-|make-sdk|setup|wine-|pnp|demo|lensorctl|cpl-screenshots|cameras_cpl)' "$page"; then
        fail "${page#$sdk/} names the project's repository"
    fi
done < <(find "$sdk" -name '*.md')

echo "== the header: no warning with GCC and clang, C89 to C++17, and clang's MSVC mode"
headers_work=$work/header
mkdir -p "$headers_work"
strict=(-Wall -Wextra -pedantic -Werror -I"$sdk/include" -c)
compile() {
    local what=$1
    shift
    "$@" -o "$headers_work/out.o" >"$headers_work/log" 2>&1 || { fail "header, $what"; sed 's/^/    /' "$headers_work/log"; }
}
for std in c89 c99; do
    compile "gcc -std=$std" i686-w64-mingw32-gcc-win32 -std=$std "${strict[@]}" "$source/header.c"
    compile "clang -std=$std" clang --target=i686-w64-windows-gnu -std=$std "${strict[@]}" "$source/header.c"
done
for std in c++98 c++17; do
    compile "g++ -std=$std" i686-w64-mingw32-g++-win32 -std=$std "${strict[@]}" "$source/header.cpp"
    compile "clang++ -std=$std" clang++ --target=i686-w64-windows-gnu -std=$std "${strict[@]}" "$source/header.cpp"
done
# Microsoft's mode with mingw-w64's Windows headers, which need the
# architecture and GCC's macros there.
msvc=(--target=i686-pc-windows-msvc -D_X86_ -D__GNUC__=12 -D__GNUC_MINOR__=0 -isystem /usr/i686-w64-mingw32/include
      -Wpragma-pack)
compile "clang, MSVC mode, C" clang "${msvc[@]}" "${strict[@]}" "$source/header.c"
compile "clang++, MSVC mode, C++17" clang++ "${msvc[@]}" -std=c++17 "${strict[@]}" "$source/header.cpp"

echo "== find_package with the SDK's toolchain file and CMAKE_PREFIX_PATH (packages from the target's tree only)"
if cmake_build "consumer, SDK toolchain" "$source" "$work/build" \
        -DCMAKE_TOOLCHAIN_FILE="$sdk/cmake/i686-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$sdk"; then
    grep -q 'CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY' "$sdk/cmake/i686-w64-mingw32.cmake" ||
        fail "the SDK's toolchain file does not keep packages to the target's tree"
    expect_ok "consumer_c.exe" "$work/build/consumer_c.exe"
    expect_ok "consumer_cpp.exe" "$work/build/consumer_cpp.exe"
fi

echo "== find_package with a typical cross toolchain file and QvLensor_DIR"
if cmake_build "consumer, typical toolchain" "$source" "$work/typical" \
        -DCMAKE_TOOLCHAIN_FILE="$source/typical-toolchain.cmake" -DQvLensor_DIR="$sdk/lib/cmake/QvLensor"; then
    expect_ok "consumer_c.exe (typical toolchain)" "$work/typical/consumer_c.exe"
fi

echo "== Microsoft's ABI: clang for i686-pc-windows-msvc, lld-link and the SDK's QvLensor.lib"
msvc_work=$work/msvc
mkdir -p "$msvc_work"
if llvm-dlltool -m i386 -k -d "$source/kernel32.def" -l "$msvc_work/kernel32.lib" &&
   clang "${msvc[@]}" "${strict[@]}" -O1 "$source/consumer_msvc.c" -o "$msvc_work/consumer_msvc.obj" &&
   lld-link /nologo /entry:start /subsystem:console /nodefaultlib /out:"$msvc_work/consumer_msvc.exe" \
       "$msvc_work/consumer_msvc.obj" "$sdk/lib/QvLensor.lib" "$msvc_work/kernel32.lib"; then
    cp "$sdk/bin/QvLensor.dll" "$msvc_work/"
    expect_ok "consumer_msvc.exe" "$msvc_work/consumer_msvc.exe"
else
    fail "the MSVC-ABI program does not build against QvLensor.lib"
fi

echo "== the README's lines for clang in Microsoft's mode build the sample module, and it passes certify"
module_work=$work/msvc-module
mkdir -p "$module_work"
sed -n "/^## clang in Microsoft's mode/,/^## [^c]/p" "$sdk/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' |
    sed "s#SDK/#$sdk/#g" >"$module_work/build.sh"
if [ ! -s "$module_work/build.sh" ]; then
    fail "the README shows no command lines for clang in Microsoft's mode"
elif ! (cd "$module_work" && bash -e build.sh) >"$module_work/log" 2>&1 || grep -qi warning "$module_work/log"; then
    fail "the README's lines for clang in Microsoft's mode"; sed 's/^/    /' "$module_work/log"
else
    certified=$(cd "$module_work" && "$root/tools/wine-run" "$sdk/bin/lensorctl.exe" certify module DemoCamera.dll \
        DemoCameraEntryPoint --open-command 0x400 --context-offset 260 | tr -d '\r') || true
    grep -qE "check\(s\): [0-9]+ passed, 0 failed$" <<<"$certified" ||
        { fail "the module built in Microsoft's mode does not pass certify"; sed 's/^/    /' <<<"$certified"; }
fi

echo "== the samples, as shipped, with the SDK's toolchain file"
if cmake_build "samples" "$sdk/samples" "$work/samples" \
        -DCMAKE_TOOLCHAIN_FILE="$sdk/cmake/i686-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$sdk"; then
    for built in DemoCamera.dll DemoStatus.dll demo_app.exe demo_setup.exe; do
        [ -f "$work/samples/$built" ] || fail "the samples did not build $built"
    done
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "the SDK serves every toolchain case"
