# Sourced by run.sh and test.sh: installs what is missing and builds the tree.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OV_BUILD_DIR:-$ROOT/build}"
JOBS="${OV_JOBS:-$(nproc)}"

ov_install_and_build() {
  bash "$ROOT/scripts/install-deps.sh"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  # Clones in other folders reuse the same cache entries.
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  # Test programs compile with precompiled headers, which ccache caches only
  # with these allowances.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  # Several compilers at once need memory (PCL, OpenCV); stay inside 24 GiB.
  # OV_CMAKE_ARGS: extra -D options (test.sh registers whole-program runs).
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${OV_CMAKE_ARGS:-}
  cmake --build "$BUILD" -j "$JOBS"
}
