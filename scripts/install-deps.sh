#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PKGS=(
  # build tools
  cmake ninja-build ccache g++ make pkg-config lld
  # sanitizer and fuzz builds (CMake presets asan, tsan, fuzz), formatting
  clang llvm clang-format
  # libraries
  libopencv-dev libpcl-dev libeigen3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpugixml-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libzip-dev
  libprotobuf-dev protobuf-compiler libthrift-dev thrift-compiler libxtensor-dev xtl-dev
  libmodbus-dev ocl-icd-opencl-dev ocl-icd-libopencl1 opencl-headers pocl-opencl-icd
  libboost-date-time-dev libflann-dev liblz4-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers (aravis-tools: arv-fake-gv-camera-0.8; aravis-tools-cli: arv-tool-0.8)
  curl netcat-openbsd socat tshark mbpoll iproute2 util-linux aravis-tools aravis-tools-cli linuxptp nftables
  python3-thrift unzip
)

missing=()
for p in "${PKGS[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
