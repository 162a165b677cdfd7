#!/usr/bin/env bash
# Installs, builds and runs every test through ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ov_install_and_build
cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@"
