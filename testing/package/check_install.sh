#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds small host
# programs against it twice: through find_package(Tollervy) and through
# pkg-config. Both must run. Also checks what a host needs beside them:
# SONAME links, Tollervy and its sample rules. Then runs the README's two
# roads: the camera quick start against the emulator program in a network
# namespace of its own, and a dispatcher host answering a request/reply
# trigger on loopback; installs single components beside the package file
# and builds hosts against just those; and follows docs/dispatcher.md's
# walkthrough word for word with TollervyHost.
#   check_install.sh <build dir> <source dir of this test>
set -euo pipefail
BUILD="$1"
HERE="$2"
DOCS="$HERE/../../docs/dispatcher.md"
work="$(mktemp -d)"
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The walkthrough installs into ~/tollervy: the test's home is its own.
export HOME="$work/home"
prefix="$HOME/tollervy"
# Installing writes nothing into the folder it is run from.
mkdir "$work/cwd"
(cd "$work/cwd" && cmake --install "$BUILD" --prefix "$prefix" > "$work/install.log")
if [[ -n "$(ls -A "$work/cwd")" ]]; then
  echo "cmake --install wrote into the current folder: $(ls -A "$work/cwd")"; exit 1
fi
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
test -f "$prefix/include/tollervy/Melquist/OvFeatureIds.h" || { echo "feature ids not installed"; exit 1; }
test -f "$prefix/include/tollervy/ResultDispatcher/core/ResultDispatcher.h" || { echo "dispatcher headers not installed"; exit 1; }
for a in ResultDispatcher ov_module_log ov_mongoose; do
  test -f "$prefix/$libdir/lib$a.a" || { echo "lib$a.a not installed"; exit 1; }
done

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

# pkg-config (a host of shared libraries needs the prefix's library folder on
# its run path).
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
for pc in "$PKG_CONFIG_PATH"/*.pc; do
  pkg-config --exists --print-errors "$(basename "$pc" .pc)" || { echo "unusable $pc"; exit 1; }
done
# A camera host links the two libraries, not OpenCV's modules; headers that
# name cv::Mat still find it. Hosts freeing a cv::Mat get OpenCV's core only.
[[ " $(pkg-config --libs karvond melquist) " != *" -lopencv_"* ]] ||
  { echo "a camera host links OpenCV: $(pkg-config --libs karvond melquist)"; exit 1; }
opencv_inc="$(pkg-config --cflags-only-I opencv4 | xargs)"
[[ " $(pkg-config --cflags karvond) " == *" $opencv_inc "* ]] ||
  { echo "karvond's cflags lack OpenCV's headers: $(pkg-config --cflags karvond)"; exit 1; }
for pc in zorvuv3 zorvulite pramfel sorbanet; do
  opencv="$(pkg-config --libs "$pc" | tr ' ' '\n' | grep -- '^-lopencv_' | tr '\n' ' ')"
  [[ "$opencv" == "-lopencv_core " ]] || { echo "$pc links OpenCV as: $opencv"; exit 1; }
done
# ... which is enough for a host that makes and frees such a result.
cat > "$work/zorvu_host.cpp" <<'CPP'
#include "zorvu_v3/ZorvuV3Result.h"
int main() {
  ZORVU_V3::InstanceSegmentationResultE r;
  r.segmat = cv::Mat::zeros(4, 4, CV_8UC1);
  return r.segmat.rows == 4 ? 0 : 1;
}
CPP
# The NPU runtime belongs to the board's system; here it is the build's
# stand-in, alone in a folder of its own so nothing else comes from the
# build. A sanitizer build's host uses the library (its type checks do), so
# it must find the runtime when linked and run.
mkdir -p "$work/npu"
ln -sf "$BUILD/lib/librknnrt.so.1" "$work/npu/librknnrt.so.1"
c++ -std=c++17 -o "$work/zorvu-host-pc" "$work/zorvu_host.cpp" $(pkg-config --cflags --libs zorvuv3) \
  -Wl,-rpath,"$prefix/$libdir" -Wl,-rpath-link,"$work/npu"
LD_LIBRARY_PATH="$work/npu" "$work/zorvu-host-pc"
rpath="-Wl,-rpath,$prefix/$libdir"
flags="$(pkg-config --cflags --libs karvond melquist)"
c++ -std=c++17 -o "$work/host-pc" "$HERE/host.cpp" $flags $rpath
"$work/host-pc"
c++ -std=c++17 -o "$work/camera-host-pc" "$HERE/camera_host.cpp" $flags $rpath
c++ -std=c++17 -o "$work/dispatcher-host-pc" "$HERE/dispatcher_host.cpp" $(pkg-config --cflags --libs resultdispatcher)

# The camera quick start: the emulator program as the camera, in a network
# namespace where the host has 10.78.1.1 and the camera 10.78.1.5. A fourth
# argument is a kind of 2-D frames the emulator sends and the host checks.
cat > "$work/camera.sh" <<'SH'
set -euo pipefail
ip link set lo up
ip addr add 10.78.1.1/24 dev lo
ip addr add 10.78.1.5/24 dev lo
ip route add broadcast 255.255.255.255 dev lo table local
"$1" --ip 10.78.1.5 --netmask 255.255.255.0 --broadcast --stream ${4:+--twod "$4"} --seconds 60 \
  > "$3/emulator.log" 2>&1 &
emulator=$!
trap 'kill $emulator 2> /dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$3/emulator.log" && break; sleep 0.1; done
grep -q listening "$3/emulator.log" || { cat "$3/emulator.log"; exit 1; }
cd "$3" && "$2" ${4:+--twod "$4"}
SH
for camera_host in "$work/cmake-build/camera_host" "$work/camera-host-pc"; do
  mkdir -p "$work/run-camera"
  unshare -rn bash "$work/camera.sh" "$BUILD/bin/ov_gige_emulator" "$camera_host" "$work/run-camera" ||
    { echo "camera quick start failed ($camera_host)"; exit 1; }
done
# The colour host of the README: 2-D frames of raw, packed 4:2:2 and 16-bit kinds.
for kind in rgb8 uyvy mono16; do
  unshare -rn bash "$work/camera.sh" "$BUILD/bin/ov_gige_emulator" "$work/camera-host-pc" "$work/run-camera" "$kind" ||
    { echo "colour quick start failed (--twod $kind)"; exit 1; }
done

# The dispatcher host: a request/reply trigger on a loopback port the host
# chooses itself (port 0): when another program takes it before the trigger
# binds it, the host chooses again. It says which port once it serves.
for dispatcher_host in "$work/cmake-build/dispatcher_host" "$work/dispatcher-host-pc"; do
  run="$work/run-dispatcher-$(basename "$dispatcher_host")"
  mkdir -p "$run"
  (cd "$run" && exec "$dispatcher_host" 0 > out.log 2>&1) &
  host_pid=$!
  port=""
  # A busy machine may take long to start it; a host that ended never serves.
  # The library's threads log to the same output, so the line may follow a
  # piece of theirs.
  for _ in $(seq 600); do
    port="$(sed -n 's/.*serving on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$run/out.log")"
    [[ -n "$port" ]] && break
    kill -0 "$host_pid" 2> /dev/null || break
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "the dispatcher host never said where it serves"; cat "$run/out.log"; exit 1; }
  ask() {
    python3 - "$port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode())
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
print(reply.decode().strip())
PY
  }
  reply="$(ask '{"target":"measure"}')"
  [[ "$reply" == '{"code":0,"message":"ok","result":"measured by measure"}' ]] ||
    { echo "dispatcher reply: $reply"; cat "$run/out.log"; exit 1; }
  ask '{"target":"stop"}' > /dev/null || true
  wait "$host_pid" || { echo "dispatcher host did not stop cleanly"; cat "$run/out.log"; exit 1; }
  host_pid=""
  test -s "$run/logs/ResultDispatcher.log" || { echo "no dispatcher log"; exit 1; }
done

# Install by component: one component and Common (the package file) in a
# fresh prefix are enough for a host of that component, and hold nothing of
# the others.
cat > "$work/karvond_host.cpp" <<'CPP'
#include <cstdio>
#include "ov_common_function.h"
int main() {
  const char* version = GetLibVersion();
  if (version == nullptr || *version == '\0') return 1;
  std::printf("Karvond %s\n", version);
  return 0;
}
CPP
for comp in Karvond Melquist ResultDispatcher; do
  only="$work/only-$comp"
  for c in "$comp" Common; do
    cmake --install "$BUILD" --prefix "$only" --component "$c" > /dev/null
  done
  mkdir -p "$work/only-src-$comp"
  case "$comp" in
    Karvond) src="$work/karvond_host.cpp" lib="libKarvond.so" other="libMelquist.so" ;;
    # The camera host of the README: libMelquist opens libKarvond when it
    # opens a camera, and the host turns depth into points with libKarvond,
    # so the Melquist component brings all of Karvond a host needs.
    Melquist) src="$HERE/camera_host.cpp" lib="libKarvond.so.1" other="libResultDispatcher.a" ;;
    ResultDispatcher) src="$HERE/dispatcher_host.cpp" lib="libResultDispatcher.a" other="libKarvond.so" ;;
  esac
  test -e "$only/$libdir/$lib" || { echo "component $comp did not install $lib"; exit 1; }
  if [[ -e "$only/$libdir/$other" || -e "$only/bin/Tollervy" ]]; then
    echo "component $comp installed more than itself"; exit 1
  fi
  uses="$comp"
  [[ "$comp" == Melquist ]] && uses="Karvond Melquist"
  links="$(printf 'Tollervy::%s ' $uses)"
  cat > "$work/only-src-$comp/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(Only LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Tollervy 1.0 CONFIG REQUIRED COMPONENTS $uses)
add_executable(host "$src")
target_link_libraries(host PRIVATE $links)
CM
  cmake -S "$work/only-src-$comp" -B "$work/only-build-$comp" -G Ninja -DCMAKE_PREFIX_PATH="$only" \
    > "$work/only.log" 2>&1 || { cat "$work/only.log"; exit 1; }
  cmake --build "$work/only-build-$comp" > "$work/only.log" 2>&1 || { cat "$work/only.log"; exit 1; }
  PKG_CONFIG_PATH="$only/$libdir/pkgconfig" pkg-config --exists --print-errors $(echo "$uses" | tr A-Z a-z)
done
"$work/only-build-Karvond/host"
# The README's pkg-config line on a Melquist + Common install.
only="$work/only-Melquist"
test -f "$only/include/tollervy/Karvond/ov_image_process.h" || { echo "component Melquist lacks Karvond's headers"; exit 1; }
c++ -std=c++17 -o "$work/melquist-host-pc" "$HERE/camera_host.cpp" \
  $(PKG_CONFIG_PATH="$only/$libdir/pkgconfig" pkg-config --cflags --libs karvond melquist) -Wl,-rpath,"$only/$libdir"
for melquist_host in "$work/only-build-Melquist/host" "$work/melquist-host-pc"; do
  mkdir -p "$work/run-melquist"
  unshare -rn bash "$work/camera.sh" "$BUILD/bin/ov_gige_emulator" "$melquist_host" "$work/run-melquist" ||
    { echo "a host of the Melquist component alone did not open the camera ($melquist_host)"; exit 1; }
done
# A component that was left out is named as such.
sed -i 's/COMPONENTS Karvond/COMPONENTS Melquist/' "$work/only-src-Karvond/CMakeLists.txt"
if cmake -S "$work/only-src-Karvond" -B "$work/only-missing" -DCMAKE_PREFIX_PATH="$work/only-Karvond" \
  > "$work/only.log" 2>&1; then
  echo "a component that is not installed was found"; exit 1
fi
grep -q "component Melquist is not installed" "$work/only.log" || { cat "$work/only.log"; exit 1; }
# Every install rule belongs to a component.
cmake --install "$BUILD" --prefix "$work/unspecified" --component Unspecified > /dev/null
if [[ -d "$work/unspecified" ]] && [[ -n "$(find "$work/unspecified" -type f)" ]]; then
  echo "installed without a component: $(find "$work/unspecified" -type f | head)"; exit 1
fi

# docs/dispatcher.md, "Trying every kind of endpoint", word for word: its
# code blocks after the install (which is done above) run as one script in a
# network namespace of their own (the walkthrough's ports are fixed), and
# every line it marks "# -> " must be printed ("..." stands for any text).
python3 - "$DOCS" "$work/walk.sh" "$work/walk.expected" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
start = lines.index("## Trying every kind of endpoint")
end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
blocks, block = [], None
for line in lines[start:end] + [""]:
    if line.startswith("    ") or (block is not None and line == ""):
        if block is None:
            block = []
        block.append(line[4:])
    elif block is not None:
        blocks.append(block)
        block = None
if block is not None:
    blocks.append(block)
script = [l for b in blocks[1:] for l in b]
open(sys.argv[2], "w").write("\n".join(script) + "\n")
open(sys.argv[3], "w").write("\n".join(l[5:] for l in script if l.startswith("# -> ")) + "\n")
PY
grep -q TollervyHost "$work/walk.sh" || { echo "no walkthrough found in $DOCS"; exit 1; }
mkdir -p "$work/walk"
(cd "$work/walk" && unshare -rn bash -c 'ip link set lo up && exec bash -e "$0"' "$work/walk.sh") \
  > "$work/walk.out" 2>&1 || { echo "the walkthrough failed"; cat "$work/walk.out"; exit 1; }
python3 - "$work/walk.expected" "$work/walk.out" <<'PY'
import re, sys
expected = [l for l in open(sys.argv[1], encoding="utf-8").read().split("\n") if l]
printed = open(sys.argv[2], encoding="utf-8", errors="replace").read().split("\n")
# The listeners started in the background print beside the commands, so a
# line they print may run into a reply that ends without a newline: an
# expected line only has to stand within a printed one.
missing = [e for e in expected
           if not any(re.search(".*".join(map(re.escape, e.split("..."))), p) for p in printed)]
if missing:
    print("the walkthrough did not print:\n  " + "\n  ".join(missing) + "\nit printed:\n" + "\n".join(printed))
    sys.exit(1)
PY
echo "install check passed"
