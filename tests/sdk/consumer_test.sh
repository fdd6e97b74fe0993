#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR PROJECT_ROOT
set -euo pipefail
build=$1 source=$2 root=$3
work=$build/sdk-consumer-test
rm -rf "$work"
cmake --install "$build" --prefix "$work/sdk" >/dev/null
cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_FIND_ROOT_PATH="$work/sdk" >/dev/null
cmake --build "$work/build" 2>&1 | grep -E 'warning|error' && { echo "the SDK builds with warnings"; exit 1; }
cmake --build "$work/build" >/dev/null
cd "$work/build"
for program in consumer_c.exe consumer_cpp.exe; do
    output=$("$root/tools/wine-run" "./$program" | tr -d '\r')
    echo "$program: $output"
    [ "$output" = "QvLensor answered RES_OK" ] || exit 1
done

# The samples, as shipped in the SDK, build against it too.
cmake -S "$work/sdk/samples" -B "$work/samples" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_FIND_ROOT_PATH="$work/sdk" >/dev/null
cmake --build "$work/samples" 2>&1 | grep -E 'warning|error' && { echo "the samples build with warnings"; exit 1; }
cmake --build "$work/samples" >/dev/null
for built in DemoCamera.dll DemoStatus.dll demo_app.exe demo_setup.exe; do
    [ -f "$work/samples/$built" ] || { echo "the samples did not build $built"; exit 1; }
done
echo "the samples build against the SDK"
