#!/usr/bin/env bash
# Installs, builds and runs the main job: Tollervy checking the shipped sample
# rules. Until that program exists it lists the libraries that were built.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ov_install_and_build
if [ -x "$BUILD/bin/Tollervy" ]; then
  exec "$BUILD/bin/Tollervy" "$ROOT/ResultDispatcher/tollervy/protocols" "$@"
fi
echo "Built libraries:"
ls -1 "$BUILD/lib" | grep -E '^lib[A-Za-z0-9_]+\.so$' || echo "(none yet)"
