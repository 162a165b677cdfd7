#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small host
# program against it twice: through find_package(Tollervy) and through
# pkg-config. Both must run. Also checks what a host needs beside them:
# SONAME links, Tollervy and its sample rules.
#   check_install.sh <build dir> <source dir of this test>
set -euo pipefail
BUILD="$1"
HERE="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$BUILD" --prefix "$prefix" > "$work/install.log"
libdir="$(cd "$prefix" && ls -d lib*/ | head -n1)"
libdir="${libdir%/}"

# SONAME links: libKarvond.so -> libKarvond.so.1 -> libKarvond.so.1.x.y
for lib in Karvond Melquist; do
  soname="$(readelf -d "$prefix/$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ -L "$prefix/$libdir/lib$lib.so" && -e "$prefix/$libdir/$soname" ]] || { echo "no SONAME link for $lib"; exit 1; }
done
test -x "$prefix/bin/Tollervy" || { echo "Tollervy not installed"; exit 1; }
ls "$prefix"/bin/config/protocols/*.json > /dev/null || { echo "sample rules not installed"; exit 1; }
test -f "$prefix/include/tollervy/Karvond/ov_image_process.h" || { echo "Karvond headers not installed"; exit 1; }

# CMake package.
cmake -S "$HERE" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake-build" > "$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; exit 1; }
"$work/cmake-build/host"

# A component the package does not have is an error.
mkdir -p "$work/missing"
cat > "$work/missing/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(Missing LANGUAGES CXX)
find_package(Tollervy CONFIG REQUIRED COMPONENTS NoSuchLibrary)
CM
if cmake -S "$work/missing" -B "$work/missing/b" -DCMAKE_PREFIX_PATH="$prefix" > "$work/missing.log" 2>&1; then
  echo "a missing component was not refused"; exit 1
fi

# pkg-config.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
for pc in "$PKG_CONFIG_PATH"/*.pc; do
  pkg-config --exists --print-errors "$(basename "$pc" .pc)" || { echo "unusable $pc"; exit 1; }
done
flags="$(pkg-config --cflags --libs karvond melquist)"
c++ -std=c++17 -o "$work/host-pc" "$HERE/host.cpp" $flags -Wl,-rpath,"$prefix/$libdir"
"$work/host-pc"
echo "install check passed"
