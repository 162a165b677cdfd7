#!/usr/bin/env bash
# Installs, builds and runs the main job: Tollervy checking the shipped sample
# rules (further arguments are passed on to it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ov_install_and_build
exec "$BUILD/bin/Tollervy" "$ROOT/ResultDispatcher/tollervy/protocols" "$@"
