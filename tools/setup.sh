#!/usr/bin/env bash
# Installs the toolchain, Wine and the test framework from Debian's packages.
# Idempotent: when everything is there it returns in well under a second.
set -euo pipefail

# clang, lld and llvm: the import library for Microsoft's toolchains (llvm-dlltool)
# and the SDK test's MSVC-ABI and clang builds.
# wixl and msitools: the runtime's Windows Installer package; nsis: its
# bootstrapper; osslsigncode (and openssl, for the signing test's throwaway
# certificate): their signatures.
packages=(wine wine32:i386 g++-mingw-w64-i686 binutils-mingw-w64-i686 cmake doctest-dev clang lld llvm
          wixl msitools nsis osslsigncode openssl)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
